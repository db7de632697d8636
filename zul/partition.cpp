/*
 * Turns a JSON partitions document into a list of partitions and finds the one a region name
 * belongs to. Loading checks each field as it reads it, and any defect ends the process through
 * one error function, so callers never see a partly filled list. Lookup walks the list in order
 * and returns a pointer into it.
 */
#include "zul/partition.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/json/fields.hpp"

namespace kelvo::zul {
namespace {

[[noreturn]] void internal_error(std::string_view message) {
  fmt::print(stderr, "internal error: {}\n", message);
  std::abort();
}

std::unique_ptr<const re2::RE2> compile_region_regex(const std::string& id, const std::string& pattern) {
  re2::RE2::Options options;
  // Stops RE2 from logging a bad pattern itself; the error goes into the message below, together
  // with the partition's id.
  options.set_log_errors(false);
  auto regex = std::make_unique<const re2::RE2>(pattern, options);
  if (!regex->ok()) internal_error(fmt::format("invalid regionRegex for partition {}: {}", id, regex->error()));
  return regex;
}

// The value of `read`, or the end of the process when the table cannot give it.
template <class T>
T table_value(platform::Result<T> read) {
  if (!read) internal_error(fmt::format("the built-in partitions table is malformed: {}", read.error().to_string()));
  // The result is held by value, so its content can be moved out, which also suits types that
  // cannot be copied.
  return std::move(*read);
}

Partition read_partition(const platform::json::Json& raw) {
  namespace json = platform::json;
  if (!raw.is_object()) internal_error("the built-in partitions table is malformed: a partition is not an object");
  Partition partition;
  partition.id = table_value(json::required_string(raw, "id"));
  const auto* outputs = table_value(json::required_object(raw, "outputs"));
  partition.dns_suffix = table_value(json::required_string(*outputs, "dnsSuffix"));
  // The id has to be read before this, since the error for a bad pattern names it.
  partition.region_regex = compile_region_regex(partition.id, table_value(json::required_string(raw, "regionRegex")));
  // Only the region names are kept; what the document says about each region is dropped.
  for (const auto& [name, region] : table_value(json::required_object(raw, "regions"))->items()) {
    partition.regions.insert(name);
  }
  return partition;
}

}  // namespace

std::vector<Partition> load_partitions(std::string_view document) {
  const auto root = table_value(platform::json::parse_strict(document));
  const auto* listed = table_value(platform::json::required_member(root, "partitions"));
  if (!listed->is_array()) internal_error("the built-in partitions table is malformed: partitions is not a list");
  std::vector<Partition> partitions;
  for (const auto& raw : *listed) partitions.push_back(read_partition(raw));
  return partitions;
}

// The result points into `partitions` and is valid only as long as that storage is.
const Partition* find_partition(std::span<const Partition> partitions, std::string_view region) {
  for (const Partition& partition : partitions) {
    // The name lookup comes first and spares a listed region the regex run. PartialMatch searches
    // within the name, so only a pattern with its own anchors has to fit the whole of it.
    if (partition.regions.contains(region) || re2::RE2::PartialMatch(region, *partition.region_regex)) {
      return &partition;
    }
  }
  return nullptr;
}

// Concurrent first callers wait until the table is built, as the language guarantees for a local
// static. It is const afterwards, so lookups need no lock and the returned pointers stay good.
const Partition* partition_for_region(std::string_view region) {
  // Built by the first lookup, not at start-up: most processes never need it.
  static const std::vector<Partition> table = load_partitions(builtin_partitions_document());
  return find_partition(table, region);
}

}  // namespace kelvo::zul
