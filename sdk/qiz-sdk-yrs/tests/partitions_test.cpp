/*
 * Tests the partition table, both the built-in one and custom ones loaded from a file named by an
 * environment variable. Helpers assemble JSON documents, write them to temporary files and load
 * them through a reader that counts its reads. The tests then cover how a region picks a
 * partition, how a region entry overrides a partition's outputs, which error text each broken
 * document gives, and that a loader reads its file once for many clients, whether loading works or
 * fails.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/default_resolver.hpp"
#include "sdk/qiz-sdk-yrs/endpoint_lib/partition_loader.hpp"

namespace qiz::sdk::yrs::endpoint_lib {
namespace {

PartitionResolver builtin() {
  auto parsed = PartitionResolver::parse(kelvo::zul::builtin_partitions_document());
  // EXPECT rather than ASSERT, as ASSERT returns without a value and can't be used in a function
  // that returns one.
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return std::move(*parsed);
}

// The partition a region should get when it has no overriding entry of its own.
Partition outputs_of(const PartitionMetadata& partition) {
  const PartitionOutput& o = partition.outputs;
  return {o.name, o.dns_suffix, o.dual_stack_dns_suffix, o.supports_fips, o.supports_dual_stack,
          o.implicit_global_region};
}

// A partition object of a custom document.
std::string partition_json(std::string_view id, std::string_view regex, std::string_view regions = "{}",
                           bool fips = true) {
  // The arguments go in unescaped: regex must already be escaped for JSON, so the C++ text \\\\w
  // becomes \\w in the document and \w in the pattern, and regions must be a complete JSON object.
  // Doubled braces are literal ones to fmt.
  return fmt::format(R"({{"id": "{}", "regionRegex": "{}", "regions": {}, "outputs": {{"name": "{}",
      "dnsSuffix": "{}.example", "dualStackDnsSuffix": "api.{}.example", "supportsFIPS": {},
      "supportsDualStack": true, "implicitGlobalRegion": "{}-1"}}}})",
                     id, regex, regions, id, id, id, fips ? "true" : "false", id);
}

std::string document(std::initializer_list<std::string> partitions) {
  std::string out = R"({"version": "1.1", "partitions": [)";
  // Only the first partition follows a '[', so every later one gets a comma; each partition ends
  // in '}'.
  for (const auto& p : partitions) out += (out.back() == '[' ? "" : ",") + p;
  return out + "]}";
}

// A custom document on disk, named by the loader's environment, read by a
// reader that counts its reads.
class CustomTable {
 public:
  explicit CustomTable(const std::string& contents) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a loader can read it.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~CustomTable() { std::filesystem::remove(path_); }

  // The reader captures this, so the table must outlive the loader made from it; the tests declare
  // the table first. An empty path means the table's own file.
  PartitionLoader loader(std::string path = {}) {
    return PartitionLoader(forgix::types::Env::from_map({{std::string(kCustomPartitionVariable),
                                                          path.empty() ? path_.string() : path}}),
                           [this](const std::string& p) {
                             ++reads_;
                             return kelvo::platform::fs::read_file(p, 1 << 20);
                           });
  }
  int reads() const { return reads_; }

 private:
  // Process id plus a shared counter gives each table its own file, also when test processes run
  // side by side.
  static inline std::atomic<int> made_ = 0;
  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                fmt::format("yrs-partitions-{}-{}.json", ::getpid(), made_++);
  std::atomic<int> reads_ = 0;
};

TEST(YrsPartitions, BuiltinTableResolvesRegions) {
  const PartitionResolver table = builtin();
  ASSERT_EQ(table.partitions().size(), 8u);
  // A region no partition knows isn't an error here: mars-central-1 and the empty text resolve to
  // qiz, and the diagnostics stay empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"us-east-1", "qiz"},          {"us-gov-west-1", "qiz-us-gov"}, {"us-gov-north-9", "qiz-us-gov"},
      {"eu-isoe-west-9", "qiz-iso-e"}, {"qiz-global", "qiz"},        {"US-EAST-1", "qiz"},
      {"mars-central-1", "qiz"},     {"", "qiz"},                     {"cn-north-1", "qiz-cn"},
      {"us-isof-east-1", "qiz-iso-f"},
  };
  for (const auto& [region, id] : cases) {
    SCOPED_TRACE(region);
    DiagnosticCollector diagnostics;
    const auto partition = table.resolve(region, diagnostics);
    ASSERT_TRUE(partition);
    const auto& expected = *std::ranges::find(table.partitions(), id, &PartitionMetadata::id);
    EXPECT_EQ(*partition, outputs_of(expected));
    EXPECT_FALSE(diagnostics.last_error);
  }
  // qiz-global reaches qiz only by name: no pattern finds it.
  for (const auto& partition : table.partitions()) {
    EXPECT_FALSE(re2::RE2::PartialMatch("qiz-global", *partition.region_regex)) << partition.id;
  }
}

TEST(YrsPartitions, CustomTablesResolve) {
  // A region listed by name beats an earlier partition's pattern.
  CustomTable named(document({partition_json("qiz", "^x-\\\\w+$"), partition_json("late", "^never$", R"({"x-1": {}})")}));
  auto loader = named.loader();
  auto table = loader.get();
  ASSERT_TRUE(table) << table.error().to_string();
  DiagnosticCollector diagnostics;
  // x-1 fits the pattern of the first partition but is listed in the second, so late wins; x-2 is
  // listed nowhere and goes by the pattern.
  EXPECT_EQ((*table)->resolve("x-1", diagnostics)->name, "late");
  EXPECT_EQ((*table)->resolve("x-2", diagnostics)->name, "qiz");

  // A region entry overriding only one member; no "qiz" to fall back to.
  CustomTable overriding(document({partition_json("other", "^o-\\\\d$", R"({"o-1": {"supportsFIPS": false, "description": [[{}]]}})")}));
  auto other_loader = overriding.loader();
  auto other = other_loader.get();
  ASSERT_TRUE(other) << other.error().to_string();
  const auto overridden = (*other)->resolve("o-1", diagnostics);
  ASSERT_TRUE(overridden);
  Partition expected = outputs_of((*other)->partitions()[0]);
  expected.supports_fips = false;
  EXPECT_EQ(*overridden, expected);
  EXPECT_TRUE((*other)->resolve("o-2", diagnostics)->supports_fips);
  // This check has to come before the next lookup, which fails and writes to the same collector.
  EXPECT_FALSE(diagnostics.last_error);
  EXPECT_FALSE((*other)->resolve("elsewhere", diagnostics));
  EXPECT_EQ(diagnostics.last_error, "no QIZ partition!");
}

TEST(YrsPartitions, CustomTableLoadFailures) {
  // 511 nested arrays, which the outer object brings to 512 levels in member x and 515 in member
  // z; the loader must skip both as unknown.
  const std::string deep = std::string(511, '[') + std::string(511, ']');
  const std::string valid = partition_json("qiz", "^a$");
  struct Case {
    std::string name;
    std::string contents;
    std::string error;  // empty: loads
  };
  // The last case cuts the closing brace off a valid partition to add member y, and its final }}]}
  // closes y, the partition, the list and the document.
  const Case cases[] = {
      {"null region", document({partition_json("qiz", "^a$", R"({"a": null})")}),
       "valid JSON: failed to parse JSON: expected start object"},
      {"bad pattern", document({partition_json("qiz", "(")}), "valid JSON: failed to parse JSON: invalid regex: "},
      {"trailing text", document({valid}) + " x",
       "valid JSON: failed to parse JSON: found more JSON tokens after completing parsing"},
      {"no outputs", R"({"partitions": [{"id": "qiz", "regionRegex": "^a$"}]})",
       "valid JSON: failed to parse JSON: outputs must be defined"},
      {"no id", R"({"partitions": [{"regionRegex": "^a$", "outputs": {}}]})",
       "valid JSON: failed to parse JSON: id must be defined"},
      {"no suffix", R"({"partitions": [{"id": "qiz", "regionRegex": "^a$", "outputs": {"name": "qiz"}}]})",
       "valid JSON: failed to parse JSON: missing fields on outputs: missing dnsSuffix"},
      {"no partitions", R"({"version": "1.1"})", "valid JSON: failed to parse JSON: did not find partitions array"},
      {"partitions not a list", R"({"partitions": {}})", "valid JSON: failed to parse JSON: expected start array"},
      {"number for string", R"({"partitions": [{"id": 1}]})",
       "valid JSON: failed to parse JSON: expected ValueString or ValueNull"},
      {"text for boolean", R"({"partitions": [{"outputs": {"supportsFIPS": "yes"}}]})",
       "valid JSON: failed to parse JSON: expected ValueBool or ValueNull"},
      {"empty", "", "valid JSON: failed to parse JSON: expected StartObject"},
      {"bad escape", R"({"partitions": [{"id": "\x"}]})", "valid JSON: failed to unescape JSON string"},
      {"second document", R"({"partitions": []} {})",
       "valid JSON: failed to parse JSON: found more JSON tokens after completing parsing"},
      {"not UTF-8", "{\"partitions\": [], \"x\": \"\xff\"}", "should be able to read a custom partition JSON: not valid UTF-8"},
      {"deep unknown members", R"({"x": )" + deep + R"(, "partitions": [)" + valid.substr(0, valid.size() - 1) +
                                   R"(, "y": {"z": )" + deep + "}}]}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomTable table(c.contents);
    auto loader = table.loader();
    auto loaded = loader.get();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
    } else {
      ASSERT_FALSE(loaded);
      // Only the start is compared, so that the text following a prefix such as "invalid regex: "
      // is free to vary.
      EXPECT_EQ(loaded.error().to_string().substr(0, c.error.size()), c.error) << loaded.error().to_string();
    }
  }
  CustomTable missing("{}");
  // The path given here replaces the one of the table's file, so the read itself fails.
  auto loader = missing.loader("/nonexistent/yrs-partitions.json");
  auto loaded = loader.get();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().to_string().starts_with("should be able to read a custom partition JSON: "))
      << loaded.error().to_string();
}

TEST(YrsPartitions, ClientsShareOneLoad) {
  CustomTable good(document({partition_json("qiz", "^a$")}));
  auto loader = good.loader();
  std::atomic<int> built = 0;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 8; ++i) {
      // The threads race to create resolvers from one loader; the sum is atomic as they add to it
      // together, and leaving the scope joins them before it is read.
      clients.emplace_back([&] { built += config::endpoint::DefaultResolver::create(loader).has_value(); });
    }
  }
  EXPECT_EQ(built, 8);
  EXPECT_EQ(good.reads(), 1);

  // A failed load is kept: the next client fails with its text, unread.
  CustomTable bad("[]");
  auto failing = bad.loader();
  auto first = config::endpoint::DefaultResolver::create(failing);
  auto second = config::endpoint::DefaultResolver::create(failing);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "valid JSON: failed to parse JSON: expected StartObject");
  EXPECT_EQ(bad.reads(), 1);
}

}  // namespace
}  // namespace qiz::sdk::yrs::endpoint_lib
