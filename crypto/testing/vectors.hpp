// Strict reader of the "key = value" vector format that NIST CAVP .rsp files
// use and that the RFC vectors of the published vectors package are written
// in: '#' comments, "[name = value]" or "[name]" section headers, records of
// "key = value" lines, and bare flag words such as FAIL. Keys a test did not
// declare, duplicate keys in a record and missing required keys are errors.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

struct VectorSchema {
  std::vector<std::string> required;
  std::vector<std::string> optional;
  // Bare words allowed inside a record.
  std::vector<std::string> flags;
  // When set, every occurrence of this key starts a record and blank lines
  // are only spacing (for files that put blank lines inside a record);
  // otherwise blank lines end records.
  std::string record_start;
};

struct VectorRecord {
  // Headers in force, e.g. {"L", "32"} or {"ENCRYPT", ""}.
  std::map<std::string, std::string> section;
  std::map<std::string, std::string> fields;
  std::set<std::string> flags;
  int line = 0;  // where the record starts

  bool has(const std::string& key) const { return fields.contains(key); }
  bool flag(const std::string& name) const { return flags.contains(name); }
  // The following abort the test program when the key is absent or malformed:
  // the schema has already promised it.
  const std::string& text(const std::string& key) const;
  Bytes bytes(const std::string& key) const;
  std::uint64_t number(const std::string& key) const;
};

std::expected<std::vector<VectorRecord>, std::string> parse_vectors(std::string_view text,
                                                                    const VectorSchema& schema);

}  // namespace kelvo::crypto::testing
