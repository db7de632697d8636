/*
 * Extracts an error's code and message from a response, whichever of several spellings the service
 * used. The body is scanned once into raw fields, then the header is allowed to replace the code,
 * and the chosen code is stripped of its decorations last.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/json_errors.hpp"

#include <optional>
#include <string>

#include "sdk/qiz-forgix-json/skip.hpp"

namespace qiz::sdk::yrs::describe_mount_targets::json_errors {
namespace {

using forgix::json::Token;

// The raw candidates, kept apart so that the choice between code and type does not depend on their
// order in the body.
struct BodyFields {
  std::optional<std::string> code;
  std::optional<std::string> type;
  std::optional<std::string> message;

  // The slot of a member name exactly as written in the body (escapes are
  // not resolved in names here).
  std::optional<std::string>* slot(std::string_view escaped_name) {
    if (escaped_name == "code") return &code;
    if (escaped_name == "__type") return &type;
    if (escaped_name == "message" || escaped_name == "Message" || escaped_name == "errorMessage") return &message;
    return nullptr;
  }
};

json_read::Read<BodyFields> read_body_fields(std::string_view body) {
  forgix::json::JsonTokenIterator tokens(body);
  BodyFields fields;
  auto first = tokens.next();
  if (!first) return std::unexpected(std::move(first.error()));
  // An empty body or one that starts with something other than an object returns here with no
  // fields, and the rest of it is not read.
  if (!*first || (*first)->kind != Token::Kind::StartObject) return fields;
  for (;;) {
    auto token = tokens.next();
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token && (*token)->kind == Token::Kind::EndObject) break;
    if (!*token || (*token)->kind != Token::Kind::ObjectKey) return json_read::expected_key_or_end(*token);
    // Look at the value without consuming it, then skip it whatever it is.
    auto peek = tokens;
    auto value = peek.next();
    std::optional<std::string>* slot = fields.slot((*token)->text.as_escaped_str());
    // Only string values are taken: "code": 42 leaves the slot as it was. A failed peek is not
    // reported here, since skip_value reads the same value next.
    if (slot && value && *value && (*value)->kind == Token::Kind::ValueString) {
      auto text = json_read::unescaped(**value);
      if (!text) return std::unexpected(std::move(text.error()));
      *slot = std::move(*text);
    }
    // The copy did the looking, so tokens still stands before the value and must be moved past it
    // in every case.
    if (auto skipped = forgix::json::skip_value(tokens); !skipped) return std::unexpected(std::move(skipped.error()));
  }
  if (auto end = json_read::expect_end_of_document(tokens); !end) return std::unexpected(std::move(end.error()));
  return fields;
}

}  // namespace

std::string_view sanitize_error_code(std::string_view raw) {
  // Without a ":" find gives npos, and substr then keeps the whole text. The result is a view into
  // raw, so raw must outlive it.
  std::string_view code = raw.substr(0, raw.find(':'));
  // Runs after the ":" cut, so a "#" in the tail does not count: "BadRequest:a#b" is already
  // "BadRequest" here.
  if (const auto hash = code.find('#'); hash != std::string_view::npos) code.remove_prefix(hash + 1);
  return code;
}

json_read::Read<forgix::types::ErrorMetadata> parse_error_metadata(std::string_view body,
                                                                   const forgix::runtime_api::Headers& headers) {
  // Comes before the header is looked at, so a malformed body fails the parse even when the header
  // names the error.
  auto fields = read_body_fields(body);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // Presence decides, not content: an empty "code" still wins over "__type".
  std::optional<std::string> raw_code = fields->code ? std::move(fields->code) : std::move(fields->type);
  // Header values are checked text when they enter Headers.
  if (const auto* header = headers.get("x-vorp-errortype")) raw_code = std::string(header->as_str());
  forgix::types::ErrorMetadata metadata;
  // Copied into an owned string, because the cleaned code is only a view into raw_code.
  if (raw_code) metadata.code = std::string(sanitize_error_code(*raw_code));
  metadata.message = std::move(fields->message);
  return metadata;
}

}  // namespace qiz::sdk::yrs::describe_mount_targets::json_errors
