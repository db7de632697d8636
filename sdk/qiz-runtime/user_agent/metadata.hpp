#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/qiz-forgix-types/store_value.hpp"

namespace qiz::runtime::user_agent {

// The refusal of free-form metadata with a character outside the token set.
struct InvalidMetadataValue {
  std::string to_string() const;
  friend std::string debug_text(const InvalidMetadataValue&) { return "InvalidMetadataValue"; }
};

// Free-form metadata that is safe in the user agent: letters, digits and the
// HTTP token punctuation only. Built through the check alone.
class AdditionalMetadata {
 public:
  static std::expected<AdditionalMetadata, InvalidMetadataValue> create(std::string value);

  std::string_view value() const { return value_; }

  friend bool operator==(const AdditionalMetadata&, const AdditionalMetadata&) = default;
  friend std::string debug_text(const AdditionalMetadata& metadata);

 private:
  explicit AdditionalMetadata(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

struct AdditionalMetadataList {
  std::vector<AdditionalMetadata> items;
  friend bool operator==(const AdditionalMetadataList&, const AdditionalMetadataList&) = default;
  friend std::string debug_text(const AdditionalMetadataList& list);
};

struct SdkMetadata {
  std::string_view name;
  std::string_view version;
  friend bool operator==(const SdkMetadata&, const SdkMetadata&) = default;
  friend std::string debug_text(const SdkMetadata& metadata);
};

struct UaMetadata {
  std::string_view version;
  friend bool operator==(const UaMetadata&, const UaMetadata&) = default;
  friend std::string debug_text(const UaMetadata& metadata);
};

// Which service client sends the request; service clients put it in their
// configuration.
struct ApiMetadata {
  std::string service_id;
  std::string version;
  friend bool operator==(const ApiMetadata&, const ApiMetadata&) = default;
  friend std::string debug_text(const ApiMetadata& metadata);
};

enum class OsFamily { Windows, Linux, Macos, Android, Ios, Other };
// "windows", "linux", ...
std::string_view os_family_text(OsFamily family);

struct OsMetadata {
  OsFamily os_family;
  std::optional<std::string> version;
  friend bool operator==(const OsMetadata&, const OsMetadata&) = default;
  friend std::string debug_text(const OsMetadata& metadata);
};

struct LanguageMetadata {
  std::string_view lang;
  std::string_view version;
  AdditionalMetadataList extras;
  friend bool operator==(const LanguageMetadata&, const LanguageMetadata&) = default;
  friend std::string debug_text(const LanguageMetadata& metadata);
};

struct ExecEnvMetadata {
  std::string name;
  friend bool operator==(const ExecEnvMetadata&, const ExecEnvMetadata&) = default;
  friend std::string debug_text(const ExecEnvMetadata& metadata);
};

// A client framework on top of the SDK; a configuration may append several.
struct FrameworkMetadata {
  static constexpr forgix::types::StoreMode forgix_store_mode = forgix::types::StoreMode::Append;
  std::string name;
  std::optional<std::string> version;

  friend bool operator==(const FrameworkMetadata&, const FrameworkMetadata&) = default;
  friend std::string debug_text(const FrameworkMetadata& metadata);
};

// The application's name, as configured.
struct AppName {
  std::string name;
  friend bool operator==(const AppName&, const AppName&) = default;
  friend std::string debug_text(const AppName& app) { return "AppName(\"" + app.name + "\")"; }
};

}  // namespace qiz::runtime::user_agent
