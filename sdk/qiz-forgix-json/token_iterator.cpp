#include "sdk/qiz-forgix-json/token_iterator.hpp"

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-json/detail/number.hpp"

namespace qiz::forgix::json {
namespace {

constexpr std::string_view kExpectedValue = "'{', '[', '\"', 'null', 'true', 'false', <number>";
constexpr std::string_view kExpectedArrayNext = "']', ','";
constexpr std::string_view kExpectedObjectNext = "'}', ','";
constexpr std::string_view kExpectedColon = "':'";
constexpr std::string_view kExpectedKey = "'\"'";
constexpr std::string_view kExpectedAfterNumber = "<whitespace>, '}', ']', ','";

constexpr std::size_t kFirstStackCapacity = 8;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_character(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E'; }

}  // namespace

void JsonTokenIterator::push(State state) {
  if (states_.capacity() == 0) states_.reserve(kFirstStackCapacity);
  states_.push_back(state);
}

void JsonTokenIterator::skip_whitespace() {
  while (!at_end() && is_whitespace(input_[index_])) ++index_;
}

JsonTokenIterator::Step JsonTokenIterator::fail(DeserializeError error) {
  index_ = input_.size();
  return std::unexpected(std::move(error));
}

Token JsonTokenIterator::structural(Token::Kind kind) { return Token{.kind = kind, .offset = index_++, .text = {}}; }

JsonTokenIterator::Step JsonTokenIterator::end_container(Token::Kind kind) {
  states_.pop_back();
  return structural(kind);
}

JsonTokenIterator::Step JsonTokenIterator::next() {
  if (at_end()) return std::nullopt;
  skip_whitespace();
  const State state = top();
  if (state == State::Initial) {
    if (at_end()) return std::nullopt;
    return read_value();
  }
  if (at_end()) return fail(DeserializeError::unexpected_eos(index_));
  const char c = input_[index_];
  switch (state) {
    case State::ArrayFirstValueOrEnd:
      if (c == ']') return end_container(Token::Kind::EndArray);
      replace_top(State::ArrayNextValueOrEnd);
      return read_value();
    case State::ArrayNextValueOrEnd:
      if (c == ']') return end_container(Token::Kind::EndArray);
      if (c != ',') return fail(DeserializeError::unexpected_token(peek(), std::string(kExpectedArrayNext), index_));
      ++index_;
      return read_value();
    case State::ObjectFirstKeyOrEnd:
      if (c == '}') return end_container(Token::Kind::EndObject);
      return read_key();
    case State::ObjectNextKeyOrEnd:
      if (c == '}') return end_container(Token::Kind::EndObject);
      if (c != ',') return fail(DeserializeError::unexpected_token(peek(), std::string(kExpectedObjectNext), index_));
      ++index_;
      skip_whitespace();
      return read_key();
    case State::ObjectFieldValue:
      if (c != ':') return fail(DeserializeError::unexpected_token(peek(), std::string(kExpectedColon), index_));
      ++index_;
      replace_top(State::ObjectNextKeyOrEnd);
      return read_value();
    case State::Initial:
      break;
  }
  return std::nullopt;
}

JsonTokenIterator::Step JsonTokenIterator::read_value() {
  skip_whitespace();
  if (at_end()) return fail(DeserializeError::unexpected_eos(index_));
  const std::size_t offset = index_;
  switch (input_[index_]) {
    case '{':
      push(State::ObjectFirstKeyOrEnd);
      return structural(Token::Kind::StartObject);
    case '[':
      push(State::ArrayFirstValueOrEnd);
      return structural(Token::Kind::StartArray);
    case 't':
      return read_literal("true", Token{.kind = Token::Kind::ValueBool, .offset = offset, .text = {}, .boolean = true});
    case 'f':
      return read_literal("false", Token{.kind = Token::Kind::ValueBool, .offset = offset, .text = {}});
    case 'n':
      return read_literal("null", Token{.kind = Token::Kind::ValueNull, .offset = offset, .text = {}});
    case '"': {
      auto text = scan_string();
      if (!text) return fail(std::move(text.error()));
      return Token{.kind = Token::Kind::ValueString, .offset = offset, .text = *text};
    }
    default:
      if (input_[index_] == '-' || (input_[index_] >= '0' && input_[index_] <= '9')) return read_number();
      return fail(DeserializeError::unexpected_token(peek(), std::string(kExpectedValue), index_));
  }
}

JsonTokenIterator::Step JsonTokenIterator::read_key() {
  if (at_end()) return fail(DeserializeError::unexpected_eos(index_));
  if (input_[index_] != '"') return fail(DeserializeError::unexpected_token(peek(), std::string(kExpectedKey), index_));
  const std::size_t offset = index_;
  replace_top(State::ObjectFieldValue);
  auto text = scan_string();
  if (!text) return fail(std::move(text.error()));
  return Token{.kind = Token::Kind::ObjectKey, .offset = offset, .text = *text};
}

JsonTokenIterator::Step JsonTokenIterator::read_literal(std::string_view literal, Token token) {
  if (input_.size() - index_ < literal.size()) return fail(DeserializeError::unexpected_eos(input_.size()));
  if (input_.substr(index_, literal.size()) != literal) {
    return fail(DeserializeError::expected_literal(std::string(literal), index_));
  }
  index_ += literal.size();
  return token;
}

std::expected<EscapedStr, DeserializeError> JsonTokenIterator::scan_string() {
  const std::size_t start = ++index_;
  while (!at_end()) {
    const auto byte = peek();
    if (byte == '"') {
      const std::string_view contents = input_.substr(start, index_ - start);
      if (!kelvo::platform::bytes::is_utf8(contents)) return std::unexpected(DeserializeError::invalid_utf8(index_));
      ++index_;
      return EscapedStr(contents);
    }
    if (byte < 0x20) return std::unexpected(DeserializeError::unexpected_control_character(byte, index_));
    // An escape's second byte is never the closing quote.
    index_ += byte == '\\' ? 2 : 1;
  }
  return std::unexpected(DeserializeError::unexpected_eos(input_.size()));
}

JsonTokenIterator::Step JsonTokenIterator::read_number() {
  const std::size_t offset = index_;
  if (input_[index_] == '-') ++index_;
  while (!at_end() && is_number_character(input_[index_])) {
    const char c = input_[index_++];
    if ((c == 'e' || c == 'E') && !at_end() && (input_[index_] == '+' || input_[index_] == '-')) ++index_;
  }
  auto number = detail::parse_number(input_.substr(offset, index_ - offset));
  if (!number) return fail(DeserializeError::invalid_number(offset));
  if (!at_end()) {
    const char c = input_[index_];
    if (!is_whitespace(c) && c != ',' && c != ']' && c != '}') {
      return fail(DeserializeError::unexpected_token(peek(), std::string(kExpectedAfterNumber), index_));
    }
  }
  return Token{.kind = Token::Kind::ValueNumber, .offset = offset, .text = {}, .number = *number};
}

}  // namespace qiz::forgix::json
