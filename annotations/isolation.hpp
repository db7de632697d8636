#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/map.h>

#include "platform/error/error.hpp"

// The pod annotations that set a sandbox's rate and resource limits. Values
// are forgiving: an unreadable one is logged and replaced by the default;
// only values that would switch off a mandatory limit are errors.
namespace kelvo::annotations {

using Annotations = google::protobuf::Map<std::string, std::string>;

struct ThrottleAnnotation {
  std::string_view name;  // the key after the runtime's annotation prefix
  std::string_view unit;  // of the stored result
  std::uint64_t default_value;
  std::optional<std::uint64_t> minimum;
  std::optional<std::uint64_t> maximum;
  bool counts;    // stored as given; otherwise bits/sec stored as bytes/sec
  bool required;  // cannot be switched off

  std::string key() const;
};

// The eleven throttle annotations, in the order they are parsed.
extern const std::array<ThrottleAnnotation, 11> kThrottleAnnotations;

// The parsed limits; 0 installs no limit of that kind.
struct ThrottleValues {
  std::uint32_t conntrack_limit = 0;  // connections, within 64..65536
  std::uint64_t log_bandwidth = 0;    // bytes/sec, as are the other bandwidths
  std::uint64_t ingress_bandwidth = 0;
  std::uint64_t egress_bandwidth = 0;
  std::uint64_t ingress_packets_per_second = 0;
  std::uint64_t egress_packets_per_second = 0;
  std::uint64_t dns_packets_per_second = 0;
  std::uint64_t overlay_disk_bandwidth = 0;
  std::uint64_t overlay_disk_iops = 0;
  std::uint64_t rootfs_disk_bandwidth = 0;
  std::uint64_t rootfs_disk_iops = 0;

  friend bool operator==(const ThrottleValues&, const ThrottleValues&) = default;
};

// One annotation's value: the default when absent or unreadable (with a
// warning), clamped to its bounds (with a warning).
platform::Result<std::uint64_t> parse_throttle_annotation(const ThrottleAnnotation& annotation,
                                                          const Annotations& annotations);

// All eleven, stopping at the first error.
platform::Result<ThrottleValues> parse_throttle_annotations(const Annotations& annotations);

// The allowed range as messages show it: "64-65536 connections", "8 or more bits/sec".
std::string throttle_range_text(const ThrottleAnnotation& annotation);

}  // namespace kelvo::annotations
