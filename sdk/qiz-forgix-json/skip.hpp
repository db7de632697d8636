#pragma once

#include <cstddef>
#include <expected>

#include "sdk/qiz-forgix-json/deserialize_error.hpp"
#include "sdk/qiz-forgix-json/token_iterator.hpp"

namespace qiz::forgix::json {

// How deep skip_value goes into nested arrays and objects, the skipped value
// itself being the first level: a hostile document cannot make a reader
// walk an unbounded structure it has no use for.
inline constexpr std::size_t kMaxSkipDepth = 512;

// Consumes the next complete value, whatever its kind and contents. Fails
// with "expected value" when the input ends first, and with "exceeded max
// recursion depth while skipping value" on entering level 513.
std::expected<void, DeserializeError> skip_value(JsonTokenIterator& tokens);

}  // namespace qiz::forgix::json
