/*
 * Builds raw frames from the inside out and runs them through a loaded classifier. The payload
 * from ports or first_byte is wrapped by ipv4 or ipv6, which add their header and call ethernet
 * for the outermost one. passes then turns the verdict into a bool, while buckets and set_buckets
 * reach the state those runs leave in .bss. Kernel calls that fail throw, so they cannot be
 * mistaken for a dropped frame.
 */
#include "tap-filter/tests/frames.hpp"

#include <linux/pkt_cls.h>
#include <time.h>

#include <stdexcept>
#include <string>

#include <bpf/bpf.h>

namespace kelvo::tap_filter::testing {

namespace {

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(value >> 8);
  out.push_back(value & 0xff);
}

void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

void put128(Bytes& out, Ipv6Number value) {
  for (int shift = 120; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

Bytes ethernet(std::uint16_t ethertype, const Bytes& payload) {
  Bytes frame = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  put16(frame, ethertype);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes ipv4(const Ipv4& header, const Bytes& payload) {
  // Counted in 32-bit words and stored in four bits, so option_words may be at most 10. Two option
  // words give 7, a 28-byte header.
  const std::uint8_t ihl = 5 + header.option_words;
  Bytes packet = {static_cast<std::uint8_t>(header.version << 4 | ihl), 0};
  put16(packet, static_cast<std::uint16_t>(4 * ihl + payload.size()));
  put16(packet, 0x1234);
  put16(packet, header.fragment);
  packet.push_back(64);
  packet.push_back(header.protocol);
  // The checksum stays zero: the frame goes straight to the program, not through an IP stack.
  put16(packet, 0);
  put32(packet, header.src);
  put32(packet, header.dst);
  packet.insert(packet.end(), 4 * header.option_words, 0x01);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return ethernet(0x0800, packet);
}

Bytes ipv6(const Ipv6& header, const Bytes& payload) {
  Bytes packet = {0x60, 0, 0, 0};
  // Unlike IPv4's total length, this excludes the 40-byte header.
  put16(packet, static_cast<std::uint16_t>(payload.size()));
  packet.push_back(header.next_header);
  packet.push_back(64);
  put128(packet, header.src);
  put128(packet, header.dst);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return ethernet(0x86DD, packet);
}

Bytes ports(std::uint16_t dport) {
  Bytes header;
  put16(header, 40000);
  put16(header, dport);
  // Fills up to 8 bytes, a whole UDP header or the start of a TCP one.
  header.insert(header.end(), 4, 0);
  return header;
}

Bytes first_byte(std::uint8_t first) { return {first, 0, 0, 0, 0, 0, 0, 0}; }

bool passes(const LoadedFilter& filter, const Bytes& frame) {
  LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = frame.data(), .data_size_in = static_cast<__u32>(frame.size()),
              .repeat = 1);
  if (const int err = bpf_prog_test_run_opts(filter.program_fd(), &run); err != 0) {
    throw std::runtime_error("BPF_PROG_TEST_RUN failed: " + std::to_string(err) + " for a frame of " +
                             std::to_string(frame.size()) + " bytes");
  }
  // TC_ACT_UNSPEC is -1 but retval is unsigned, hence the cast to 0xffffffff.
  if (run.retval != static_cast<__u32>(TC_ACT_UNSPEC) && run.retval != TC_ACT_SHOT) {
    throw std::runtime_error("unexpected classifier verdict");
  }
  return run.retval == static_cast<__u32>(TC_ACT_UNSPEC);
}

BucketWords buckets(const LoadedFilter& filter) {
  const __u32 key = 0;
  // A global-data section is an array map with one entry, at key 0. The kernel copies that whole
  // value, so BucketWords must match the layout and size of .bss.
  BucketWords words{};
  if (bpf_map_lookup_elem(filter.global_data_fd(".bss"), &key, &words) != 0) throw std::runtime_error("reading .bss");
  return words;
}

// Replaces all three words at once; to change one, read them with buckets first.
void set_buckets(const LoadedFilter& filter, const BucketWords& words) {
  const __u32 key = 0;
  if (bpf_map_update_elem(filter.global_data_fd(".bss"), &key, &words, BPF_ANY) != 0) {
    throw std::runtime_error("writing .bss");
  }
}

std::uint64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace kelvo::tap_filter::testing
