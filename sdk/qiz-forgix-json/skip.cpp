#include "sdk/qiz-forgix-json/skip.hpp"

namespace qiz::forgix::json {
namespace {

bool opens(Token::Kind kind) { return kind == Token::Kind::StartArray || kind == Token::Kind::StartObject; }
bool closes(Token::Kind kind) { return kind == Token::Kind::EndArray || kind == Token::Kind::EndObject; }

}  // namespace

std::expected<void, DeserializeError> skip_value(JsonTokenIterator& tokens) {
  std::size_t depth = 0;
  do {
    auto token = tokens.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (!*token) return std::unexpected(DeserializeError::custom("expected value"));
    const Token::Kind kind = (*token)->kind;
    if (opens(kind)) {
      if (depth == kMaxSkipDepth) {
        return std::unexpected(DeserializeError::custom("exceeded max recursion depth while skipping value"));
      }
      ++depth;
    } else if (depth == 0 && (closes(kind) || kind == Token::Kind::ObjectKey)) {
      return std::unexpected(DeserializeError::custom("expected value"));
    } else if (closes(kind)) {
      --depth;
    }
  } while (depth > 0);
  return {};
}

}  // namespace qiz::forgix::json
