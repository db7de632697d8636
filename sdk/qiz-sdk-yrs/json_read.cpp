/*
 * Holds the shared token checks for JSON readers. Each helper takes one token from the iterator
 * and passes a reader error on unchanged, except expect_end_of_document, which replaces it with
 * its own text. An empty optional token means the input has ended, so it is tested before the
 * token's kind is looked at.
 */
#include "sdk/qiz-sdk-yrs/json_read.hpp"

#include "sdk/qiz-forgix-json/token_debug.hpp"

namespace qiz::sdk::yrs::json_read {

std::unexpected<DeserializeError> fail(std::string message) {
  return std::unexpected(DeserializeError::custom(std::move(message)));
}

Read<void> expect_start_object(JsonTokenIterator& tokens) {
  auto token = tokens.next();
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token || (*token)->kind != Token::Kind::StartObject) return fail("expected StartObject");
  return {};
}

Read<std::string> unescaped(const Token& token) {
  auto text = token.text.to_unescaped();
  if (!text) return std::unexpected(DeserializeError::unescape_failed(std::move(text.error())));
  // The result owns its text, which lets for_each_member pass a view of a member name while its
  // value is being read.
  return std::move(*text).into_string();
}

Read<std::optional<std::string>> string_or_null(JsonTokenIterator& tokens) {
  auto token = tokens.next();
  if (!token) return std::unexpected(std::move(token.error()));
  // Null is a success holding no value, distinct from the failure for a wrong kind below.
  if (*token && (*token)->kind == Token::Kind::ValueNull) return std::nullopt;
  if (!*token || (*token)->kind != Token::Kind::ValueString) return fail("expected ValueString or ValueNull");
  return unescaped(**token);
}

Read<std::optional<bool>> bool_or_null(JsonTokenIterator& tokens) {
  auto token = tokens.next();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token && (*token)->kind == Token::Kind::ValueNull) return std::nullopt;
  if (!*token || (*token)->kind != Token::Kind::ValueBool) return fail("expected ValueBool or ValueNull");
  return (*token)->boolean;
}

std::unexpected<DeserializeError> expected_key_or_end(const std::optional<Token>& found) {
  return fail("expected object key or end object, found: " + forgix::json::debug_text(found));
}

Read<void> expect_end_of_document(JsonTokenIterator& tokens) {
  auto token = tokens.next();
  // Passing needs both a clean read and no token.
  if (!token || *token) return fail("found more JSON tokens after completing parsing");
  return {};
}

}  // namespace qiz::sdk::yrs::json_read
