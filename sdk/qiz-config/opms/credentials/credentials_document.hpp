#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::config::opms::credentials {

// Text that is written over with zeros when it goes: the secrets of a
// credentials document on their way into Credentials.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  WipedText(WipedText&& other) noexcept : text_(std::exchange(other.text_, {})) {}
  WipedText& operator=(WipedText&& other) noexcept;
  ~WipedText() { wipe(); }

  std::string_view view() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// Why a credentials document was refused.
class CredentialsDocumentError {
 public:
  struct JsonError {
    qiz::forgix::types::BoxError source;
  };
  struct MissingField {
    std::string field;
  };
  struct InvalidField {
    std::string field;
    qiz::forgix::types::BoxError source;
  };
  struct Other {
    std::string message;
  };
  using Variant = std::variant<JsonError, MissingField, InvalidField, Other>;

  template <class Record>
    requires std::is_constructible_v<Variant, Record>
  CredentialsDocumentError(Record record) : variant_(std::move(record)) {}

  const Variant& variant() const { return variant_; }
  std::string to_string() const;
  const qiz::forgix::types::SdkError* source() const;
  friend std::string debug_text(const CredentialsDocumentError& error);

 private:
  Variant variant_;
};

// A document that carries credentials.
struct DocumentCredentials {
  WipedText access_key_id;
  WipedText secret_access_key;
  WipedText session_token;
  qiz::forgix::types::SystemTime expiration;
};

// A document that carries an error code instead.
struct DocumentErrorCode {
  std::string code;
  std::optional<std::string> message;
};

using CredentialsDocument = std::variant<DocumentCredentials, DocumentErrorCode>;

// Reads the role's credentials document: members by name in any ASCII case,
// only string values, the last of a repeated member; unknown values skipped
// to at most 512 levels.
std::expected<CredentialsDocument, CredentialsDocumentError> parse_credentials_document(std::string_view body);

}  // namespace qiz::config::opms::credentials
