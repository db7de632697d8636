/*
 * Maps a region to its partition in three passes over the table, from the most specific match to
 * the "qiz" fallback, with document order deciding inside each pass. merge() then lays the
 * region's own values over the partition's. The result holds views into the table, so it must not
 * outlive the resolver.
 */
#include "sdk/qiz-sdk-yrs/endpoint_lib/partition.hpp"

namespace qiz::sdk::yrs::endpoint_lib {
namespace {

template <class T>
T pick(const std::optional<T>& override_value, const T& partition_value) {
  // Presence decides, so a region's explicit false replaces the partition's true.
  return override_value ? *override_value : partition_value;
}

Partition merge(const PartitionOutput& outputs, const PartitionOutputOverride* region) {
  static const PartitionOutputOverride kNone;
  const PartitionOutputOverride& o = region ? *region : kNone;
  // Yields views where pick() would copy: a view of a copied string would dangle once merge()
  // returns.
  const auto text = [](const std::optional<std::string>& own, const std::string& base) -> std::string_view {
    return own ? std::string_view(*own) : std::string_view(base);
  };
  return Partition{
      .name = text(o.name, outputs.name),
      .dns_suffix = text(o.dns_suffix, outputs.dns_suffix),
      .dual_stack_dns_suffix = text(o.dual_stack_dns_suffix, outputs.dual_stack_dns_suffix),
      .supports_fips = pick(o.supports_fips, outputs.supports_fips),
      .supports_dual_stack = pick(o.supports_dual_stack, outputs.supports_dual_stack),
      .implicit_global_region = text(o.implicit_global_region, outputs.implicit_global_region),
  };
}

}  // namespace

std::optional<Partition> PartitionResolver::resolve(std::string_view region, DiagnosticCollector& diagnostics) const {
  for (const PartitionMetadata& partition : partitions_) {
    if (partition.regions.empty()) continue;
    if (auto found = partition.regions.find(region); found != partition.regions.end()) {
      return merge(partition.outputs, &found->second);
    }
  }
  for (const PartitionMetadata& partition : partitions_) {
    // PartialMatch is unanchored: the pattern "b" would find "abc", so a pattern meant for the
    // whole region needs its own ^ and $.
    if (re2::RE2::PartialMatch(region, *partition.region_regex)) return merge(partition.outputs, nullptr);
  }
  for (const PartitionMetadata& partition : partitions_) {
    if (partition.id == "qiz") return merge(partition.outputs, nullptr);
  }
  diagnostics.report_error("no QIZ partition!");
  return std::nullopt;
}

}  // namespace qiz::sdk::yrs::endpoint_lib
