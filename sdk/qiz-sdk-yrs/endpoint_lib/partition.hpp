#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "sdk/qiz-sdk-yrs/json_read.hpp"
#include "zul/partition.hpp"

namespace qiz::sdk::yrs::endpoint_lib {

// What a partition offers its regions.
struct PartitionOutput {
  std::string name;
  std::string dns_suffix;
  std::string dual_stack_dns_suffix;
  bool supports_fips = false;
  bool supports_dual_stack = false;
  std::string implicit_global_region;
};

// A region's own values, each replacing the partition's when set.
struct PartitionOutputOverride {
  std::optional<std::string> name{};
  std::optional<std::string> dns_suffix{};
  std::optional<std::string> dual_stack_dns_suffix{};
  std::optional<bool> supports_fips{};
  std::optional<bool> supports_dual_stack{};
  std::optional<std::string> implicit_global_region{};
};

struct PartitionMetadata {
  std::string id;
  std::unique_ptr<const re2::RE2> region_regex;
  std::unordered_map<std::string, PartitionOutputOverride, kelvo::zul::RegionNameHash, std::equal_to<>> regions;
  PartitionOutput outputs;
};

// The partition a region resolved to; the texts are views into the table,
// which outlives every resolution.
struct Partition {
  std::string_view name;
  std::string_view dns_suffix;
  std::string_view dual_stack_dns_suffix;
  bool supports_fips = false;
  bool supports_dual_stack = false;
  std::string_view implicit_global_region;

  friend bool operator==(const Partition&, const Partition&) = default;
};

// Where resolution says why it found nothing.
struct DiagnosticCollector {
  std::optional<std::string> last_error{};
  void report_error(std::string text) { last_error = std::move(text); }
};

// The partition table, immutable once parsed.
class PartitionResolver {
 public:
  // A partitions document; every failure is the reader's error.
  static json_read::Read<PartitionResolver> parse(std::string_view document);

  // A region listed by name in any partition first, then the first
  // partition whose pattern finds it, then "qiz"; without a "qiz"
  // partition, nothing, with the reason reported to `diagnostics`.
  std::optional<Partition> resolve(std::string_view region, DiagnosticCollector& diagnostics) const;

  const std::vector<PartitionMetadata>& partitions() const { return partitions_; }

 private:
  explicit PartitionResolver(std::vector<PartitionMetadata> partitions) : partitions_(std::move(partitions)) {}

  std::vector<PartitionMetadata> partitions_;
};

}  // namespace qiz::sdk::yrs::endpoint_lib
