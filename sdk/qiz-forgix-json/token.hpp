#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "sdk/qiz-forgix-json/escaped_str.hpp"

namespace qiz::forgix::json {

// A JSON number as read: unsigned, negative or floating.
struct PosInt {
  std::uint64_t value;
  friend bool operator==(const PosInt&, const PosInt&) = default;
};
struct NegInt {
  std::int64_t value;
  friend bool operator==(const NegInt&, const NegInt&) = default;
};
struct Float {
  double value;
  friend bool operator==(const Float&, const Float&) = default;
};
using Number = std::variant<PosInt, NegInt, Float>;

// One structural or value token and the byte offset of its first character.
struct Token {
  enum class Kind {
    StartArray,
    EndArray,
    ObjectKey,
    StartObject,
    EndObject,
    ValueBool,
    ValueNull,
    ValueNumber,
    ValueString,
  };

  Kind kind;
  std::size_t offset;
  EscapedStr text;  // ObjectKey, ValueString
  bool boolean = false;
  Number number = PosInt{0};

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace qiz::forgix::json
