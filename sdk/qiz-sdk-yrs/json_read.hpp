#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/qiz-forgix-json/deserialize_error.hpp"
#include "sdk/qiz-forgix-json/token.hpp"
#include "sdk/qiz-forgix-json/token_iterator.hpp"

// The steps every reader of this package's JSON documents shares, each
// failing with the fixed text its callers report.
namespace qiz::sdk::yrs::json_read {

using forgix::json::DeserializeError;
using forgix::json::JsonTokenIterator;
using forgix::json::Token;

template <class T>
using Read = std::expected<T, DeserializeError>;

// A failure with `message`, as the reader's custom error.
std::unexpected<DeserializeError> fail(std::string message);

// The document's first token starts an object ("expected StartObject").
Read<void> expect_start_object(JsonTokenIterator& tokens);

// The text of a string token or member name, escapes resolved.
Read<std::string> unescaped(const Token& token);

// A string or null value ("expected ValueString or ValueNull").
Read<std::optional<std::string>> string_or_null(JsonTokenIterator& tokens);

// A boolean or null value ("expected ValueBool or ValueNull").
Read<std::optional<bool>> bool_or_null(JsonTokenIterator& tokens);

// The failure for a token that is neither a member name nor the object's end.
std::unexpected<DeserializeError> expected_key_or_end(const std::optional<Token>& found);

// Nothing but the end follows the document's value ("found more JSON tokens
// after completing parsing" otherwise, a reader error included).
Read<void> expect_end_of_document(JsonTokenIterator& tokens);

// Runs `on_member(name, tokens)` for each member of the object whose start
// was just read, until its end; `on_member` consumes the member's value.
template <class OnMember>
Read<void> for_each_member(JsonTokenIterator& tokens, OnMember&& on_member) {
  for (;;) {
    auto token = tokens.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token && (*token)->kind == Token::Kind::EndObject) return {};
    if (!*token || (*token)->kind != Token::Kind::ObjectKey) return expected_key_or_end(*token);
    auto name = unescaped(**token);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto done = on_member(std::string_view(*name), tokens); !done) return done;
  }
}

}  // namespace qiz::sdk::yrs::json_read
