/*
 * Turns variation in the time of memory accesses into conditioned random bytes. Creation pushes
 * 1024 samples through the health tests before the collector is handed out, and each read then
 * hashes a fresh batch of samples per 32-byte block. The walk position, last clock reading, last
 * delta and test counters carry over from call to call with no lock, so concurrent reads of one
 * collector need outside serialising. A health failure sets a flag that is not reset, and later
 * reads return -1 at once.
 */
#include "crypto/qiz-lc/crypto/jitter/collector.hpp"

#include <cstring>
#include <ctime>
#include <new>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::jitter {

namespace {

// Larger than a level-1 data cache, so the loop's time depends on cache and
// memory-bus state.
constexpr std::size_t kMemorySize = 64 * 1024;
constexpr std::size_t kAccessesPerSample = 128;
constexpr std::size_t kStride = 67;  // odd, so every byte is visited in turn
constexpr unsigned kStartupSamples = 1024;
constexpr std::size_t kBlockSize = 32;  // SHA3-256
// At the claimed 1 bit per sample, a rate of 1 feeds 320 bits into each 256-bit block, 64 more
// than it gives out.
constexpr unsigned kSamplesPerBlock = 256 + 64;

}  // namespace

std::uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(now.tv_nsec);
}

Collector::Collector(unsigned oversampling_rate, Clock clock)
    : oversampling_rate_(oversampling_rate == 0 ? 1 : oversampling_rate), clock_(clock), memory_(kMemorySize) {
  // Takes a starting time so that the first delta measures one loop and not the clock's absolute
  // value.
  previous_time_ = clock_();
}

std::unique_ptr<Collector> Collector::create(unsigned oversampling_rate, unsigned flags, Clock clock) {
  if ((flags & ~kForceHealthTests) != 0) {
    return nullptr;
  }
  std::unique_ptr<Collector> collector(new (std::nothrow) Collector(oversampling_rate, clock));
  if (collector == nullptr) {
    return nullptr;
  }
  std::uint64_t sample;
  for (unsigned i = 0; i < kStartupSamples; ++i) {
    if (!collector->next_sample(&sample)) {
      return nullptr;
    }
  }
  return collector;
}

bool Collector::next_sample(std::uint64_t* sample) {
  for (;;) {
    volatile std::uint8_t* memory = memory_.data();
    for (std::size_t i = 0; i < kAccessesPerSample; ++i) {
      memory[position_] = static_cast<std::uint8_t>(memory[position_] + 1);
      position_ = (position_ + kStride) % kMemorySize;
    }
    const std::uint64_t now = clock_();
    const std::uint64_t delta = now - previous_time_;
    previous_time_ = now;
    // The raw delta is tested before stuck samples are dropped. Otherwise a constant clock, whose
    // samples are all stuck, would keep this loop running for ever.
    if (!repetition_.add(delta) || !proportion_.add(delta)) {
      failed_ = true;
      return false;
    }
    // A sample that shows no change carries no jitter.
    const bool stuck = delta == 0 || delta == previous_delta_;
    // Updated for stuck samples too, so each delta is compared with its immediate predecessor: of
    // 40, 40, 50 the second 40 is skipped and 50 is kept.
    previous_delta_ = delta;
    if (!stuck) {
      *sample = delta;
      return true;
    }
  }
}

long Collector::read(std::uint8_t* out, std::size_t len) {
  if (failed_) {
    return -1;
  }
  for (std::size_t done = 0; done < len;) {
    KECCAK1600_CTX sha3;
    SHA3_Init(&sha3, 256);
    for (unsigned i = 0; i < kSamplesPerBlock * oversampling_rate_; ++i) {
      std::uint64_t sample;
      if (!next_sample(&sample)) {
        return -1;
      }
      std::uint8_t bytes[8];
      store_le(bytes, sample);
      SHA3_Update(&sha3, bytes, sizeof bytes);
    }
    std::uint8_t block[kBlockSize];
    SHA3_Final(block, &sha3);
    OPENSSL_cleanse(&sha3, sizeof sha3);
    // A 48-byte read uses one whole block and 16 bytes of a second; the rest of that block is
    // discarded.
    const std::size_t n = len - done < kBlockSize ? len - done : kBlockSize;
    std::memcpy(out + done, block, n);
    OPENSSL_cleanse(block, sizeof block);
    done += n;
  }
  return static_cast<long>(len);
}

}  // namespace qiz::lc::jitter
