#pragma once

#include <optional>
#include <string>

#include "sdk/qiz-forgix-json/token.hpp"

namespace qiz::forgix::json {

// ObjectKey { offset: 1, key: "a" }, ValueNumber { offset: 5, value: PosInt(1) }, ...
std::string debug_text(const Token& token);
// Some(<token>) or None, for the "found: " part of a reader's error.
std::string debug_text(const std::optional<Token>& token);

}  // namespace qiz::forgix::json
