#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "sdk/qiz-forgix-json/token.hpp"

namespace qiz::forgix::types {

// A JSON-like value: endpoint properties and auth-scheme settings.
struct Document {
  using Object = std::map<std::string, Document>;
  using Array = std::vector<Document>;
  using Number = json::Number;

  std::variant<std::monostate, bool, Number, std::string, Array, Object> value;

  friend bool operator==(const Document&, const Document&) = default;
};

// Object({..}), Array([..]), Number(PosInt(1)), String("x"), Bool(true), Null.
std::string debug_text(const Document& document);

}  // namespace qiz::forgix::types
