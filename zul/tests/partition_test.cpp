/*
 * Tests partition loading and lookup, first on the built-in document and then on small documents
 * written for one rule each. The built-in tests pin the order, the ids and the number of listed
 * regions, and check whether a region is found by name, by pattern or by both. The rest cover the
 * shared table under two threads, the order in which partitions are tried, and the message each
 * malformed document leaves before the process stops.
 */
#include "zul/partition.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kelvo::zul {
namespace {

// Gives a failed lookup a printable name, so the tables below can expect "(none)" like any other
// id.
std::string id_of(const Partition* partition) { return partition != nullptr ? partition->id : "(none)"; }

TEST(BuiltinPartitions, HoldEveryPartitionAndClaimTheirOwnRegions) {
  // This is a separate copy from the table behind partition_for_region, so the two are compared by
  // id and never by pointer.
  const std::vector<Partition> partitions = load_partitions(builtin_partitions_document());
  struct Expected {
    const char* id;
    std::size_t listed;
  };
  const Expected expected[] = {{"qiz", 35},      {"qiz-cn", 3},    {"qiz-eusc", 1},  {"qiz-iso", 3},
                               {"qiz-iso-b", 3}, {"qiz-iso-e", 2}, {"qiz-iso-f", 3}, {"qiz-us-gov", 3}};
  // Has to stop the test on a mismatch, because the loop indexes `expected` with the positions of
  // `partitions`.
  ASSERT_EQ(partitions.size(), std::size(expected));
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const Partition& partition = partitions[i];
    EXPECT_EQ(partition.id, expected[i].id);
    EXPECT_EQ(partition.regions.size(), expected[i].listed) << partition.id;
    EXPECT_FALSE(partition.dns_suffix.empty()) << partition.id;
    const std::string& pattern = partition.region_regex->pattern();
    // Lookup searches within the name, so without both anchors a pattern would also claim longer
    // names that merely contain a region.
    EXPECT_TRUE(pattern.starts_with('^') && pattern.ends_with('$')) << pattern;
    // No earlier partition's pattern may take a region listed here.
    for (const std::string& region : partition.regions) {
      EXPECT_EQ(id_of(partition_for_region(region)), partition.id) << region;
    }
  }
}

TEST(PartitionForRegion, UsesTheListingThenThePatterns) {
  // Says which of the two ways should find the region. The lookup stops at the first that
  // succeeds, so its result alone cannot tell them apart.
  enum class Via { Listing, Pattern, Both, Nothing };
  struct Case {
    const char* region;
    const char* partition;
    Via via;
  };
  const Case cases[] = {
      {"us-east-1", "qiz", Via::Both},
      {"us-gov-west-1", "qiz-us-gov", Via::Both},
      {"qiz-global", "qiz", Via::Listing},
      {"qiz-iso-b-global", "qiz-iso-b", Via::Listing},
      {"ap-southeast-9", "qiz", Via::Pattern},
      {"us-gov-north-9", "qiz-us-gov", Via::Pattern},
      // The qiz pattern allows one word between the hyphens.
      {"eu-isoe-west-9", "qiz-iso-e", Via::Pattern},
      {"eusc-de-north-2", "qiz-eusc", Via::Pattern},
      {"US-EAST-1", "(none)", Via::Nothing},
      {"Qiz-global", "(none)", Via::Nothing},
      {"mars-central-1", "(none)", Via::Nothing},
      {"us-east-1 ", "(none)", Via::Nothing},
      {"xus-east-1", "(none)", Via::Nothing},
      {"", "(none)", Via::Nothing},
  };
  // Both ways are case-sensitive and take the name as it is: "US-EAST-1" and "us-east-1 " with its
  // trailing space find nothing.
  for (const auto& c : cases) {
    const Partition* found = partition_for_region(c.region);
    // Stops on a wrong partition, since the checks below would then test the wrong listing and
    // pattern.
    ASSERT_EQ(id_of(found), c.partition) << c.region;
    if (found == nullptr) continue;
    const bool listed = found->regions.contains(std::string_view(c.region));
    const bool matches = re2::RE2::PartialMatch(c.region, *found->region_regex);
    EXPECT_EQ(listed, c.via == Via::Listing || c.via == Via::Both) << c.region;
    EXPECT_EQ(matches, c.via == Via::Pattern || c.via == Via::Both) << c.region;
  }
}

TEST(PartitionForRegion, ConcurrentFirstLookupsShareOneTable) {
  const Partition* seen[2] = {};
  // Each thread writes its own element, and seen[0] is read only after the join, so the array
  // needs no lock. Equal pointers show that both lookups used the same table.
  std::thread other([&] { seen[0] = partition_for_region("us-east-1"); });
  seen[1] = partition_for_region("us-east-1");
  other.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST(FindPartition, FirstPartitionInOrderWinsAndPatternsSearch) {
  // In the raw string `\\-` is a JSON escape, so the regex receives `\-`. Fields the loader does
  // not read, such as "version" and "description", must not make it fail.
  const auto partitions = load_partitions(R"({
    "partitions": [
      {"id": "first", "outputs": {"dnsSuffix": "first.example", "dualStackDnsSuffix": "api.first.example"},
       "regionRegex": "^x\\-\\d+$", "regions": {"y-1": {"description": "also fits the second pattern"}}},
      {"id": "second", "outputs": {"dnsSuffix": "second.example"},
       "regionRegex": "^y\\-\\d+$", "regions": {"x-1": {}}},
      {"id": "third", "outputs": {"dnsSuffix": "third.example"}, "regionRegex": "west", "regions": {}}
    ],
    "version": "1.1"
  })");
  struct Case {
    const char* region;
    const char* partition;
  };
  // "x-1y" finds nothing: it is listed nowhere, the end anchor of the first pattern rejects the y,
  // the second wants a leading y, and it does not contain "west".
  const Case cases[] = {
      {"x-1", "first"},        // an earlier pattern outranks a later listing
      {"y-1", "first"},        // the listing, before the second partition's pattern
      {"y-2", "second"},       // the second pattern
      {"eu-west-5", "third"},  // an unanchored pattern matches anywhere in the name
      {"x-1y", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_of(find_partition(partitions, c.region)), c.partition) << c.region;
  EXPECT_EQ(partitions[0].dns_suffix, "first.example");
}

// GoogleTest runs suites named *DeathTest before the others, so the child processes are created
// before another test here starts a thread.
TEST(LoadPartitionsDeathTest, MalformedDocumentStopsTheProcess) {
  struct Case {
    const char* document;
    const char* message;
  };
  // Each message is a regex searched for in the child's stderr, so it may be only part of the
  // output and a literal parenthesis needs escaping. The empty "regions" list is reached only
  // because every field read before it is valid.
  const Case cases[] = {
      {"{", "internal error: the built-in partitions table is malformed: parse error .*syntax error"},
      {"{}", "malformed: missing field `partitions`"},
      {R"({"partitions": {}})", "malformed: partitions is not a list"},
      {R"({"partitions": [7]})", "malformed: a partition is not an object"},
      {R"({"partitions": [{"id": 7}]})", "malformed: invalid type for field `id`: expected a string"},
      {R"({"partitions": [{"id": "p", "outputs": {"dnsSuffix": "x"}, "regionRegex": "^p\\-\\d+$", "regions": []}]})",
       "malformed: invalid type for field `regions`: expected an object"},
      {R"({"partitions": [], "partitions": []})", "malformed: duplicate field `partitions`"},
      {R"({"partitions": []} {})", "malformed: parse error .*expected end of input"},
      {R"({"partitions": [{"id": "p", "outputs": {"dnsSuffix": "x"}, "regionRegex": "^(p$", "regions": {}}]})",
       "internal error: invalid regionRegex for partition p: missing \\)"},
  };
  for (const auto& c : cases) EXPECT_DEATH(load_partitions(c.document), c.message) << c.document;
}

}  // namespace
}  // namespace kelvo::zul
