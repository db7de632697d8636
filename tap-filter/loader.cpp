/*
 * Turns one sandbox's addresses and DNS limit into a classifier loaded in the kernel. load hands
 * the embedded object to load_object, which opens it, writes the configuration into .rodata,
 * checks the program's name and type, and only then asks the kernel to load it. That order
 * matters, since the section's initial value can be changed only between open and load. A failed
 * step returns a TapEgressError, and the LoadedFilter made right after the open closes the object
 * on those paths too.
 */
#include "tap-filter/loader.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include "platform/error/os_error.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::tap_filter {

extern const unsigned char kTapEgressObject[];
// The length travels beside the bytes because an extern array without a bound has no sizeof.
extern const std::size_t kTapEgressObject_size;

using platform::Error;

namespace {

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::tap_filter";
// Room for the verifier's log of a refused program.
constexpr std::size_t kVerifierLogBytes = 1 << 20;

int libbpf_print(libbpf_print_level level, const char* format, va_list args) {
  const auto log_level = level == LIBBPF_WARN   ? platform::log::Level::Warn
                         : level == LIBBPF_INFO ? platform::log::Level::Info
                                                : platform::log::Level::Debug;
  // Tested before formatting, so libbpf's debug output costs little when that level is off.
  if (!platform::log::log_enabled(log_level, kLogTarget)) return 0;
  // A longer message is cut to 1023 characters and the terminator.
  char line[1024];
  std::vsnprintf(line, sizeof(line), format, args);
  std::string_view text(line);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  platform::log::write(log_level, kLogTarget, text);
  return 0;
}

// A global of `.rodata` and the bytes it gets.
struct Global {
  // Not owned: the name must outlive the Global, which holds for the string literals of
  // globals_for.
  const char* name;
  std::vector<std::byte> value;
};

template <class T>
Global global(const char* name, T value) {
  // The bytes keep the host's order, and T fixes the width that set_globals compares with the BTF.
  std::vector<std::byte> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return {name, std::move(bytes)};
}

std::vector<Global> globals_for(const TapFilterConfig& config) {
  const auto dns = dns_bucket(config);
  return {
      global<std::uint8_t>("tf_has_v4", config.pod_v4.has_value()),
      global<std::uint32_t>("tf_pod_v4", config.pod_v4.value_or(0)),
      global<std::uint8_t>("tf_has_v6", config.pod_v6.has_value()),
      global<Ipv6Number>("tf_pod_v6", config.pod_v6.value_or(0)),
      global<std::uint8_t>("tf_has_gw6", config.gateway_v6.has_value()),
      global<Ipv6Number>("tf_gw_v6", config.gateway_v6.value_or(0)),
      global<std::uint64_t>("tf_dns_interval_ns", dns.interval_ns),
      global<std::uint64_t>("tf_dns_burst_ns", dns.burst_ns),
  };
}

// Writes each global into the initial value of `.rodata`, found by name
// through the section's BTF and checked for its width.
std::expected<void, Error> set_globals(bpf_object* object, const std::vector<Global>& globals) {
  bpf_map* rodata = bpf_object__find_map_by_name(object, ".rodata");
  const btf* types = bpf_object__btf(object);
  const int section_id = types == nullptr ? -1 : btf__find_by_name_kind(types, ".rodata", BTF_KIND_DATASEC);
  std::size_t size = 0;
  const auto* initial =
      rodata == nullptr ? nullptr : static_cast<const std::byte*>(bpf_map__initial_value(rodata, &size));
  if (initial == nullptr || section_id < 0) return std::unexpected(Error("the object has no .rodata section"));
  // Edits go to a copy of the whole section: variables not named keep their values, and an error
  // part-way leaves the map's initial value as it was.
  std::vector<std::byte> data(initial, initial + size);
  const btf_type* section = btf__type_by_id(types, section_id);
  for (const auto& wanted : globals) {
    const btf_var_secinfo* found = nullptr;
    const btf_var_secinfo* info = btf_var_secinfos(section);
    for (int i = 0; i < btf_vlen(section); ++i, ++info) {
      // A section entry holds only type id, offset and size; the name is on the variable it points
      // to.
      const btf_type* variable = btf__type_by_id(types, info->type);
      if (std::strcmp(btf__name_by_offset(types, variable->name_off), wanted.name) == 0) found = info;
    }
    if (found == nullptr) return std::unexpected(Error(fmt::format("global {} not found in .rodata", wanted.name)));
    // A width that differs from the C++ type would overwrite a neighbour or leave stale bytes, and
    // the second test keeps the copy inside the section.
    if (found->size != wanted.value.size() || found->offset + found->size > size) {
      return std::unexpected(
          Error(fmt::format("global {} is {} bytes, expected {}", wanted.name, found->size, wanted.value.size())));
    }
    std::memcpy(data.data() + found->offset, wanted.value.data(), wanted.value.size());
  }
  if (const int err = bpf_map__set_initial_value(rodata, data.data(), data.size()); err != 0) {
    return std::unexpected(Error::os(-err));
  }
  return {};
}

// The kernel's BTF, when it can be read and parsed; otherwise none.
std::string kernel_btf(const shared_types::HostPaths& paths) {
  const std::string path = paths("/sys/kernel/btf/vmlinux");
  btf* parsed = btf__parse(path.c_str(), nullptr);
  // Depending on its mode, libbpf reports a failed parse as an encoded error pointer or as null;
  // neither may reach btf__free.
  if (libbpf_get_error(parsed) != 0 || parsed == nullptr) return {};
  btf__free(parsed);
  return path;
}

}  // namespace

DnsBucket dns_bucket(const TapFilterConfig& config) {
  // Interval 0 means no limit, and returning here also avoids dividing by zero.
  if (config.dns_packets_per_second == 0) return {0, 0};
  // 100 packets a second give 10,000,000 ns each. Above 1,000,000,000 a second the division yields
  // 0, which would switch the limit off, hence the floor of 1.
  const std::uint64_t interval = std::max<std::uint64_t>(1'000'000'000 / config.dns_packets_per_second, 1);
  // Cannot overflow: at most 1,000,000,000 times a 32-bit burst, about 4.3e18, fits in 64 bits.
  return {interval, interval * config.dns_burst};
}

LoadedFilter::LoadedFilter(bpf_object* object) : object_(object) {}

LoadedFilter::~LoadedFilter() = default;

// Closing also closes the program and map descriptors, so numbers obtained from this filter must
// not be used after it is gone.
void LoadedFilter::Close::operator()(bpf_object* object) const { bpf_object__close(object); }

int LoadedFilter::program_fd() const {
  return bpf_program__fd(bpf_object__find_program_by_name(object_.get(), kProgramName));
}

int LoadedFilter::global_data_fd(const char* section) const {
  const bpf_map* map = bpf_object__find_map_by_name(object_.get(), section);
  return map == nullptr ? -1 : bpf_map__fd(map);
}

std::expected<LoadedFilter, TapEgressError> load(const TapFilterConfig& config, const shared_types::HostPaths& paths) {
  return load_object(std::as_bytes(std::span(kTapEgressObject, kTapEgressObject_size)), config, paths);
}

std::expected<LoadedFilter, TapEgressError> load_object(std::span<const std::byte> bytes, const TapFilterConfig& config,
                                                        const shared_types::HostPaths& paths) {
  static std::once_flag routed;
  // The print callback is process-wide, so it is set once, and before the open so that parsing
  // messages reach the logger too.
  std::call_once(routed, [] { libbpf_set_print(libbpf_print); });

  // Kept in a named string because the options hold a pointer into it; with null, libbpf does its
  // own search for kernel BTF.
  const std::string btf_path = kernel_btf(paths);
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = kProgramName,
              .btf_custom_path = btf_path.empty() ? nullptr : btf_path.c_str());
  bpf_object* opened = bpf_object__open_mem(bytes.data(), bytes.size(), &options);
  if (opened == nullptr) return std::unexpected(TapEgressError::load_object(Error::os(errno)));
  LoadedFilter filter(opened);

  // Must come before the load, when libbpf creates and freezes the .rodata map.
  if (auto set = set_globals(opened, globals_for(config)); !set) {
    return std::unexpected(TapEgressError::load_object(std::move(set.error())));
  }
  bpf_program* program = bpf_object__find_program_by_name(opened, kProgramName);
  if (program == nullptr) return std::unexpected(TapEgressError::no_program());
  // The type is already known from the open, so a program of another type is refused without
  // asking the kernel.
  if (bpf_program__type(program) != BPF_PROG_TYPE_SCHED_CLS) {
    return std::unexpected(TapEgressError::load_program(
        Error(fmt::format("program {} is not a traffic-control classifier", kProgramName))));
  }
  std::vector<char> verifier_log(kVerifierLogBytes, '\0');
  bpf_program__set_log_buf(program, verifier_log.data(), verifier_log.size());
  const int err = bpf_object__load(opened);
  // The returned filter outlives verifier_log, so the program must not keep a pointer to it.
  bpf_program__set_log_buf(program, nullptr, 0);
  if (err != 0) {
    // Only a program the kernel refused leaves a verifier log.
    const std::string_view log(verifier_log.data());
    if (log.empty()) return std::unexpected(TapEgressError::load_object(Error::os(-err)));
    return std::unexpected(
        TapEgressError::load_program(Error(fmt::format("{}\nverifier log:\n{}", platform::os_error_text(-err), log))));
  }
  return filter;
}

}  // namespace kelvo::tap_filter
