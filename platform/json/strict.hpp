#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"

namespace kelvo::platform::json {

using Json = nlohmann::json;

// The default size bound, also the cap for reading a document's file.
inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

// Bounds on what a document may cost to read.
struct Limits {
  Limits() = default;
  Limits(std::size_t max_bytes, std::size_t max_depth) : max_bytes(max_bytes), max_depth(max_depth) {}

  std::size_t max_bytes = kMaxDocumentBytes;
  std::size_t max_depth = 64;
};

// Reads exactly one JSON document. Refused: a member given twice in one
// object ("duplicate field `<name>`"), a byte-order mark before the document,
// anything but white space after it, more than `limits.max_bytes` of text and
// nesting deeper than `limits.max_depth`, besides malformed JSON.
Result<Json> parse_strict(std::string_view text, const Limits& limits = Limits());

// A document whose repeated members were let through.
struct DocumentWithRepeats {
  Json document;
  // Where a member was named again, in document order: "/a/b" when object
  // "/a" named "b" a second time.
  std::vector<Json::json_pointer> repeated;
};

// Reads like parse_strict, except that a member named twice in one object is
// let through, the later value replacing the earlier, and listed in
// `repeated`: for formats that refuse only some repeats.
Result<DocumentWithRepeats> parse_noting_repeats(std::string_view text, const Limits& limits = Limits());

}  // namespace kelvo::platform::json
