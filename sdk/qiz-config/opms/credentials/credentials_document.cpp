/*
 * Reads a credentials document from JSON and yields either the credentials or the error code the
 * service put in their place. A first pass collects the known string members into slots, without
 * judging which are needed; parse_credentials_document then looks at the code, checks the required
 * members and converts the expiration. Collected values sit in WipedText, which zeroes its buffer
 * on destruction, and are moved from there into the result. Failures of all stages come back as
 * one CredentialsDocumentError.
 */
#include "sdk/qiz-config/opms/credentials/credentials_document.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "crypto/bindings/secret.hpp"
#include "sdk/qiz-forgix-json/skip.hpp"
#include "sdk/qiz-forgix-json/token_debug.hpp"
#include "sdk/qiz-forgix-json/token_iterator.hpp"
#include "sdk/qiz-forgix-json/unescape.hpp"
#include "sdk/qiz-forgix-types/date_time.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::config::opms::credentials {

namespace {

namespace json = qiz::forgix::json;
namespace types = qiz::forgix::types;
using Token = json::Token;

// The values index the array in Members, and kMembers gives its size, so it must stay last.
enum Member : std::uint8_t { Code, AccessKeyId, SecretAccessKey, SessionToken, Expiration, AccountId, Message, kMembers };

std::optional<Member> member_of(std::string_view key) {
  std::string lower(key);
  // Only A to Z are folded, independent of the locale; other bytes stay as they are.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower == "code") return Code;
  if (lower == "accesskeyid") return AccessKeyId;
  if (lower == "secretaccesskey") return SecretAccessKey;
  // Both spellings share one slot, so when a document has both, the later one wins. The same goes
  // for the two expiration names.
  if (lower == "token" || lower == "sessiontoken") return SessionToken;
  if (lower == "expiration" || lower == "expiresat") return Expiration;
  if (lower == "accountid") return AccountId;
  if (lower == "message") return Message;
  return std::nullopt;
}

CredentialsDocumentError json_error(json::DeserializeError error) {
  return CredentialsDocumentError::JsonError{types::box_error(std::move(error))};
}

// Wraps the escape failure as a deserialize error first, so that callers see one kind of JSON
// error.
CredentialsDocumentError json_error(json::EscapeError error) {
  return json_error(json::DeserializeError::unescape_failed(std::move(error)));
}

struct Members {
  std::array<std::optional<WipedText>, kMembers> values;
  bool code_written_success = false;  // "Success" counts only as written, without escapes
};

std::expected<Members, CredentialsDocumentError> read_members(std::string_view body) {
  auto tokens = json::json_token_iter(body);
  auto first = tokens.next();
  if (!first) return std::unexpected(json_error(std::move(first.error())));
  // An empty iterator result means the input ended, so an empty body is refused here, as is a
  // top-level array.
  if (!*first || (*first)->kind != Token::Kind::StartObject) {
    return std::unexpected(CredentialsDocumentError::JsonError{
        types::text_error("expected a JSON document starting with `{`")});
  }
  Members members;
  for (;;) {
    auto next = tokens.next();
    if (!next) return std::unexpected(json_error(std::move(next.error())));
    if (*next && (*next)->kind == Token::Kind::EndObject) break;
    // Input that ends before the closing brace also lands here, as no token at all.
    if (!*next || (*next)->kind != Token::Kind::ObjectKey) {
      return std::unexpected(CredentialsDocumentError::Other{"expected object key, found: " + json::debug_text(*next)});
    }
    auto key = (*next)->text.to_unescaped();
    if (!key) return std::unexpected(json_error(std::move(key.error())));
    // Peek at the value: a string of a known member is kept, then the value is skipped whole.
    json::JsonTokenIterator peek = tokens;
    auto value = peek.next();
    if (!value) return std::unexpected(json_error(std::move(value.error())));
    const auto member = member_of(key->view());
    // A known member with a number or null as its value is passed over and leaves its slot as it
    // was: absent, or holding an earlier string.
    if (member && *value && (*value)->kind == Token::Kind::ValueString) {
      auto text = (*value)->text.to_unescaped();
      if (!text) return std::unexpected(json_error(std::move(text.error())));
      members.values[*member].emplace(std::string(text->view()));
      if (*member == Code) members.code_written_success = (*value)->text.as_escaped_str() == "Success";
    }
    if (auto skipped = json::skip_value(tokens); !skipped) return std::unexpected(json_error(std::move(skipped.error())));
  }
  auto trailing = tokens.next();
  // A read error after the closing brace is reported in the same way as an extra token.
  if (!trailing || *trailing) {
    return std::unexpected(CredentialsDocumentError::Other{"found more JSON tokens after completing parsing"});
  }
  return members;
}

}  // namespace

WipedText& WipedText::operator=(WipedText&& other) noexcept {
  // Moving an object onto itself would otherwise zero the text it is meant to keep.
  if (this != &other) {
    wipe();
    text_ = std::exchange(other.text_, {});
  }
  return *this;
}

// Zeroing must come before clear(), which only resets the length and would leave the characters in
// the buffer.
void WipedText::wipe() {
  // Over the whole buffer, the spare capacity included.
  kelvo::crypto::bindings::zeroize(
      std::span(reinterpret_cast<std::uint8_t*>(text_.data()), text_.capacity()));
  text_.clear();
}

std::string CredentialsDocumentError::to_string() const {
  // The last branch takes whatever record is left and reads its message, so a new record type
  // without that field fails to compile until it gets a branch.
  return std::visit(
      [](const auto& record) -> std::string {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, JsonError>) {
          return "invalid JSON in response: " + record.source->display();
        } else if constexpr (std::is_same_v<Record, MissingField>) {
          return "Expected field `" + record.field + "` in response but it was missing";
        } else if constexpr (std::is_same_v<Record, InvalidField>) {
          return "Invalid field in response: `" + record.field + "`. " + record.source->display();
        } else {
          return record.message;
        }
      },
      variant_);
}

const types::SdkError* CredentialsDocumentError::source() const {
  // Only these two records carry a cause. The pointer is borrowed from the error and must not be
  // used after it.
  if (const auto* json = std::get_if<JsonError>(&variant_)) return json->source.get();
  if (const auto* invalid = std::get_if<InvalidField>(&variant_)) return invalid->source.get();
  return nullptr;
}

std::string debug_text(const CredentialsDocumentError& error) {
  return std::visit(
      [](const auto& record) -> std::string {
        using Record = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<Record, CredentialsDocumentError::JsonError>) {
          return "JsonError(" + record.source->debug() + ")";
        } else if constexpr (std::is_same_v<Record, CredentialsDocumentError::MissingField>) {
          return "MissingField { field: \"" + record.field + "\" }";
        } else if constexpr (std::is_same_v<Record, CredentialsDocumentError::InvalidField>) {
          return "InvalidField { field: \"" + record.field + "\", err: " + record.source->debug() + " }";
        } else {
          return "Other(\"" + record.message + "\")";
        }
      },
      error.variant_);
}

std::expected<CredentialsDocument, CredentialsDocumentError> parse_credentials_document(std::string_view body) {
  auto members = read_members(body);
  if (!members) return std::unexpected(std::move(members.error()));
  auto& values = members->values;
  // A document without a Code counts as success. When this is false, Code is sure to hold a value,
  // which the branch below relies on.
  const bool success = !values[Code] || members->code_written_success;
  if (!success) {
    return DocumentErrorCode{std::string(values[Code]->view()),
                             values[Message] ? std::optional<std::string>(values[Message]->view()) : std::nullopt};
  }
  // The order decides which missing member is named first. The session token is reported as
  // "Token" even though the other spelling is accepted. Only presence is checked, so an empty
  // string passes.
  constexpr std::array<std::pair<Member, const char*>, 4> kRequired{
      {{AccessKeyId, "AccessKeyId"}, {SecretAccessKey, "SecretAccessKey"}, {SessionToken, "Token"}, {Expiration, "Expiration"}}};
  for (const auto& [member, name] : kRequired) {
    if (!values[member]) return std::unexpected(CredentialsDocumentError::MissingField{name});
  }
  auto date = types::DateTime::parse(values[Expiration]->view(), types::DateTimeTextFormat::Rfc3339WithOffset);
  if (!date) {
    return std::unexpected(CredentialsDocumentError::InvalidField{"Expiration", types::box_error(std::move(date.error()))});
  }
  auto expiration = date->to_system_time();
  // A well-formed date can still lie outside what SystemTime can hold, which is a separate error
  // from a date that does not parse.
  if (!expiration) {
    return std::unexpected(
        CredentialsDocumentError::Other{"credential expiration time cannot be represented by a SystemTime"});
  }
  return DocumentCredentials{std::move(*values[AccessKeyId]), std::move(*values[SecretAccessKey]),
                             std::move(*values[SessionToken]), *expiration};
}

}  // namespace qiz::config::opms::credentials
