#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "sdk/qiz-forgix-json/deserialize_error.hpp"
#include "sdk/qiz-forgix-json/token.hpp"

namespace qiz::forgix::json {

// A pull reader over one JSON text: each call to next() yields the next
// token, the end, or an error, after which it yields only the end. Strings
// stay views into the input; nothing is allocated but the nesting stack,
// one byte per level.
class JsonTokenIterator {
 public:
  explicit JsonTokenIterator(std::string_view input) : input_(input) {}

  // A token, nothing at the end of the tokens, or the error that ended them.
  std::expected<std::optional<Token>, DeserializeError> next();

 private:
  enum class State : std::uint8_t {
    Initial,
    ArrayFirstValueOrEnd,
    ArrayNextValueOrEnd,
    ObjectFirstKeyOrEnd,
    ObjectNextKeyOrEnd,
    ObjectFieldValue,
  };
  using Step = std::expected<std::optional<Token>, DeserializeError>;

  State top() const { return states_.empty() ? State::Initial : states_.back(); }
  void push(State state);
  void replace_top(State state) { states_.back() = state; }
  void skip_whitespace();
  bool at_end() const { return index_ >= input_.size(); }
  std::uint8_t peek() const { return static_cast<std::uint8_t>(input_[index_]); }
  Token structural(Token::Kind kind);
  Step end_container(Token::Kind kind);
  Step read_value();
  Step read_key();
  Step read_literal(std::string_view literal, Token token);
  std::expected<EscapedStr, DeserializeError> scan_string();
  Step read_number();
  Step fail(DeserializeError error);

  std::string_view input_;
  std::size_t index_ = 0;
  // The states above the bottom `Initial`, which is implicit.
  std::vector<State> states_;
};

inline JsonTokenIterator json_token_iter(std::string_view input) { return JsonTokenIterator(input); }

}  // namespace qiz::forgix::json
