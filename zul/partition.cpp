#include "zul/partition.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvo::zul {
namespace {

[[noreturn]] void internal_error(std::string_view message) {
  fmt::print(stderr, "internal error: {}\n", message);
  std::abort();
}

std::unique_ptr<const re2::RE2> compile_region_regex(const std::string& id, const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_unique<const re2::RE2>(pattern, options);
  if (!regex->ok()) internal_error(fmt::format("invalid regionRegex for partition {}: {}", id, regex->error()));
  return regex;
}

}  // namespace

std::vector<Partition> load_partitions(std::string_view document) {
  std::vector<Partition> partitions;
  try {
    const auto root = nlohmann::json::parse(document);
    for (const auto& raw : root.at("partitions").get_ref<const nlohmann::json::array_t&>()) {
      Partition partition;
      partition.id = raw.at("id").get<std::string>();
      partition.dns_suffix = raw.at("outputs").at("dnsSuffix").get<std::string>();
      partition.region_regex = compile_region_regex(partition.id, raw.at("regionRegex").get<std::string>());
      for (const auto& [name, region] : raw.at("regions").get_ref<const nlohmann::json::object_t&>()) {
        partition.regions.insert(name);
      }
      partitions.push_back(std::move(partition));
    }
  } catch (const nlohmann::json::exception& e) {
    internal_error(fmt::format("the built-in partitions table is malformed: {}", e.what()));
  }
  return partitions;
}

const Partition* find_partition(std::span<const Partition> partitions, std::string_view region) {
  for (const Partition& partition : partitions) {
    if (partition.regions.contains(region) || re2::RE2::PartialMatch(region, *partition.region_regex)) {
      return &partition;
    }
  }
  return nullptr;
}

const Partition* partition_for_region(std::string_view region) {
  // Built by the first lookup, not at start-up: most processes never need it.
  static const std::vector<Partition> table = load_partitions(builtin_partitions_document());
  return find_partition(table, region);
}

}  // namespace kelvo::zul
