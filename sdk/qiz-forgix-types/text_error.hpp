#pragma once

#include <string>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {

// An error that is nothing but its text; it renders as that text, quoted.
struct TextError {
  std::string text;

  std::string to_string() const { return text; }
  friend std::string debug_text(const TextError& error) { return quoted_text(error.text); }
};

inline BoxError text_error(std::string text) { return box_error(TextError{std::move(text)}); }

}  // namespace qiz::forgix::types
