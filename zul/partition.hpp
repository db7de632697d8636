#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

namespace kelvo::zul {

// Region names, probed with a string_view without building a string.
struct RegionNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using RegionNames = std::unordered_set<std::string, RegionNameHash, std::equal_to<>>;

// One partition of the cloud: its own DNS suffix for service endpoints and
// its own region names.
struct Partition {
  std::string id;
  std::string dns_suffix;
  std::unique_ptr<const re2::RE2> region_regex;
  RegionNames regions;
};

// The partition `region` belongs to, from the built-in table, or nullptr.
// The table is built on the first call and shared for the life of the process.
const Partition* partition_for_region(std::string_view region);

// The first partition, in order, that lists `region` by name or whose pattern
// finds it; the listing and the pattern of one partition are tried before the
// next partition.
const Partition* find_partition(std::span<const Partition> partitions, std::string_view region);

// The partitions of a partitions document, in document order. The built-in
// document is part of the executable, so a malformed one stops the process.
std::vector<Partition> load_partitions(std::string_view document);

// The partitions document built into the executable.
std::string_view builtin_partitions_document();

}  // namespace kelvo::zul
