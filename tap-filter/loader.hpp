#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "shared-types/host_paths.hpp"
#include "tap-filter/tap_egress_error.hpp"

struct bpf_object;

// Loads the TAP egress classifier, configured for one sandbox.
namespace kelvo::tap_filter {

inline constexpr const char* kProgramName = "tap_egress";

// An IPv6 address as a number, first octet most significant.
__extension__ typedef unsigned __int128 Ipv6Number;

// The pod's addresses and its DNS limit, as the network set-up finds them.
struct TapFilterConfig {
  TapFilterConfig(std::uint64_t dns_packets_per_second, std::uint32_t dns_burst, std::optional<std::uint32_t> pod_v4,
                  std::optional<Ipv6Number> pod_v6, std::optional<Ipv6Number> gateway_v6)
      : dns_packets_per_second(dns_packets_per_second),
        dns_burst(dns_burst),
        pod_v4(pod_v4),
        pod_v6(pod_v6),
        gateway_v6(gateway_v6) {}

  // 0: DNS is not limited.
  std::uint64_t dns_packets_per_second;
  std::uint32_t dns_burst;
  // Addresses as numbers, first octet most significant.
  std::optional<std::uint32_t> pod_v4;
  std::optional<Ipv6Number> pod_v6;
  std::optional<Ipv6Number> gateway_v6;
};

// The DNS bucket's interval and burst in nanoseconds for `config`.
struct DnsBucket {
  std::uint64_t interval_ns;
  std::uint64_t burst_ns;
};
DnsBucket dns_bucket(const TapFilterConfig& config);

// The loaded object: owns the program and its two global-data maps until
// it is attached or dropped.
class LoadedFilter {
 public:
  explicit LoadedFilter(bpf_object* object);
  LoadedFilter(LoadedFilter&&) noexcept = default;
  LoadedFilter& operator=(LoadedFilter&&) noexcept = default;
  ~LoadedFilter();

  int program_fd() const;
  // The map of a global-data section (".rodata", ".bss"); -1 when absent.
  int global_data_fd(const char* section) const;

 private:
  struct Close {
    void operator()(bpf_object* object) const;
  };
  std::unique_ptr<bpf_object, Close> object_;
};

// Loads the embedded object with `config` written into its globals.
std::expected<LoadedFilter, TapEgressError> load(const TapFilterConfig& config,
                                                 const shared_types::HostPaths& paths = {});

// The same for another object (tests use objects the loader must refuse).
std::expected<LoadedFilter, TapEgressError> load_object(std::span<const std::byte> object,
                                                        const TapFilterConfig& config,
                                                        const shared_types::HostPaths& paths = {});

}  // namespace kelvo::tap_filter
