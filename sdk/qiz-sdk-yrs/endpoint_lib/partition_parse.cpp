/*
 * Parses a partitions document from a stream of JSON tokens, in one pass and without building a
 * tree. PartitionResolver::parse opens the top object, read_partitions walks the array, and
 * read_partition and read_outputs read the objects inside it. They all advance the same iterator,
 * so each reader must consume exactly its own value before it returns. Fields are collected in
 * optionals and checked for presence when their object ends, since members may come in any order.
 * The first error ends the parse and is passed up, so no partial table gets out.
 */
#include "sdk/qiz-forgix-json/skip.hpp"
#include "sdk/qiz-sdk-yrs/endpoint_lib/partition.hpp"

namespace qiz::sdk::yrs::endpoint_lib {
namespace {

using forgix::json::JsonTokenIterator;
using forgix::json::Token;
using json_read::Read;

// The next token starts the kind of value `kind` names, else `message`.
Read<void> expect_start(JsonTokenIterator& tokens, Token::Kind kind, std::string_view message) {
  // Three outcomes are told apart here: a reader error is passed on as it is, while the end of
  // input and a token of the wrong kind both give `message`.
  auto token = tokens.next();
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token || (*token)->kind != kind) return json_read::fail(std::string(message));
  return {};
}

// Reads one value into `slot`, which is left untouched on failure. With the _or_null readers a
// JSON null empties the slot, so a null after an earlier value for the same member counts as
// missing.
template <class T, class ReadValue>
Read<void> assign(JsonTokenIterator& tokens, std::optional<T>& slot, ReadValue read_value) {
  auto value = read_value(tokens);
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// Reads both a partition's own outputs and a region's overrides. Absent and null fields stay
// empty: a region then inherits them, and for a partition complete_outputs refuses them.
Read<PartitionOutputOverride> read_outputs(JsonTokenIterator& tokens) {
  if (auto start = expect_start(tokens, Token::Kind::StartObject, "expected start object"); !start) {
    return std::unexpected(std::move(start.error()));
  }
  PartitionOutputOverride out;
  auto members = json_read::for_each_member(tokens, [&](std::string_view name, JsonTokenIterator& values) -> Read<void> {
    if (name == "name") return assign(values, out.name, json_read::string_or_null);
    if (name == "dnsSuffix") return assign(values, out.dns_suffix, json_read::string_or_null);
    if (name == "dualStackDnsSuffix") return assign(values, out.dual_stack_dns_suffix, json_read::string_or_null);
    if (name == "implicitGlobalRegion") return assign(values, out.implicit_global_region, json_read::string_or_null);
    if (name == "supportsFIPS") return assign(values, out.supports_fips, json_read::bool_or_null);
    if (name == "supportsDualStack") return assign(values, out.supports_dual_stack, json_read::bool_or_null);
    // An unknown member's value must still be consumed, or the member loop would meet it where it
    // expects a key.
    return forgix::json::skip_value(values);
  });
  if (!members) return std::unexpected(std::move(members.error()));
  return out;
}

// Turns optional fields into required ones. The tests are for presence, not content, so false and
// an empty string both pass, and the first missing field in this order is the one reported.
Read<PartitionOutput> complete_outputs(PartitionOutputOverride given) {
  const auto missing = [](std::string_view what) { return json_read::fail("missing fields on outputs: " + std::string(what)); };
  if (!given.name) return missing("missing name");
  if (!given.dns_suffix) return missing("missing dnsSuffix");
  if (!given.dual_stack_dns_suffix) return missing("missing dual_stackDnsSuffix");
  if (!given.supports_fips) return missing("missing supports fips");
  if (!given.supports_dual_stack) return missing("missing supportsDualstack");
  if (!given.implicit_global_region) return missing("missing implicitGlobalRegion");
  return PartitionOutput{std::move(*given.name),         std::move(*given.dns_suffix),
                         std::move(*given.dual_stack_dns_suffix), *given.supports_fips,
                         *given.supports_dual_stack,     std::move(*given.implicit_global_region)};
}

Read<std::unique_ptr<const re2::RE2>> compile(const std::string& pattern) {
  re2::RE2::Options options;
  // RE2 would otherwise log a bad pattern itself; the error goes back to the caller instead.
  options.set_log_errors(false);
  // RE2 can be neither copied nor moved, so it is held by pointer to let PartitionMetadata move
  // into the vector. Its constructor reports a bad pattern through ok().
  auto regex = std::make_unique<const re2::RE2>(pattern, options);
  if (!regex->ok()) return json_read::fail("invalid regex: " + regex->error());
  return regex;
}

// Expects the object's start to have been read already; read_partitions does that while looking
// for the array's end.
Read<PartitionMetadata> read_partition(JsonTokenIterator& tokens) {
  std::optional<std::string> id;
  std::optional<std::unique_ptr<const re2::RE2>> region_regex;
  std::optional<PartitionOutputOverride> outputs;
  PartitionMetadata partition;
  auto members = json_read::for_each_member(tokens, [&](std::string_view name, JsonTokenIterator& values) -> Read<void> {
    if (name == "id") return assign(values, id, json_read::string_or_null);
    if (name == "regionRegex") {
      auto pattern = json_read::string_or_null(values);
      if (!pattern) return std::unexpected(std::move(pattern.error()));
      if (!*pattern) {
        // A null pattern undoes an earlier one, so the check after the loop reports it as missing.
        region_regex.reset();
        return {};
      }
      auto compiled = compile(**pattern);
      if (!compiled) return std::unexpected(std::move(compiled.error()));
      region_regex = std::move(*compiled);
      return {};
    }
    if (name == "regions") {
      if (auto start = expect_start(values, Token::Kind::StartObject, "expected start object"); !start) return start;
      // A repeated "regions" member replaces the earlier one instead of adding to it.
      partition.regions.clear();
      return json_read::for_each_member(values, [&](std::string_view region, JsonTokenIterator& entry) -> Read<void> {
        auto region_outputs = read_outputs(entry);
        if (!region_outputs) return std::unexpected(std::move(region_outputs.error()));
        // For a region listed twice the last entry wins whole: fields set in the first entry alone
        // are not carried over.
        partition.regions.insert_or_assign(std::string(region), std::move(*region_outputs));
        return {};
      });
    }
    if (name == "outputs") return assign(values, outputs, read_outputs);
    return forgix::json::skip_value(values);
  });
  if (!members) return std::unexpected(std::move(members.error()));
  // "regions" is not among the required members; without it the map stays empty and the partition
  // can be found by its pattern or id.
  if (!id) return json_read::fail("id must be defined");
  if (!region_regex) return json_read::fail("region regex must be defined");
  if (!outputs) return json_read::fail("outputs must be defined");
  auto complete = complete_outputs(std::move(*outputs));
  if (!complete) return std::unexpected(std::move(complete.error()));
  partition.id = std::move(*id);
  partition.region_regex = std::move(*region_regex);
  partition.outputs = std::move(*complete);
  return partition;
}

Read<std::vector<PartitionMetadata>> read_partitions(JsonTokenIterator& tokens) {
  if (auto start = expect_start(tokens, Token::Kind::StartArray, "expected start array"); !start) {
    return std::unexpected(std::move(start.error()));
  }
  std::vector<PartitionMetadata> partitions;
  for (;;) {
    auto token = tokens.next();
    if (!token) return std::unexpected(std::move(token.error()));
    // An empty array is accepted and gives an empty table, for which resolve() finds nothing.
    if (*token && (*token)->kind == Token::Kind::EndArray) return partitions;
    if (!*token || (*token)->kind != Token::Kind::StartObject) return json_read::fail("expected start object");
    auto partition = read_partition(tokens);
    if (!partition) return std::unexpected(std::move(partition.error()));
    partitions.push_back(std::move(*partition));
  }
}

}  // namespace

json_read::Read<PartitionResolver> PartitionResolver::parse(std::string_view document) {
  JsonTokenIterator tokens(document);
  if (auto start = json_read::expect_start_object(tokens); !start) return std::unexpected(std::move(start.error()));
  std::optional<std::vector<PartitionMetadata>> partitions;
  auto members = json_read::for_each_member(tokens, [&](std::string_view name, JsonTokenIterator& values) -> Read<void> {
    if (name == "partitions") return assign(values, partitions, read_partitions);
    return forgix::json::skip_value(values);
  });
  if (!members) return std::unexpected(std::move(members.error()));
  // Checked before the missing-array test, so a document with trailing tokens and no "partitions"
  // is reported for its trailing tokens.
  if (auto end = json_read::expect_end_of_document(tokens); !end) return std::unexpected(std::move(end.error()));
  if (!partitions) return json_read::fail("did not find partitions array");
  return PartitionResolver(std::move(*partitions));
}

}  // namespace qiz::sdk::yrs::endpoint_lib
