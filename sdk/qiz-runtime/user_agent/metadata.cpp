/*
 * Checks free-form user agent text and gives the metadata types their debug text. A string becomes
 * AdditionalMetadata only through create, which tests each byte and hands back either the wrapped
 * value or an error. The debug_text functions build struct-like text with shared quoting, while
 * os_family_text gives the lowercase name used in the header.
 */
#include "sdk/qiz-runtime/user_agent/metadata.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::runtime::user_agent {

namespace {

using forgix::types::debug_string;

// The token characters of HTTP; anything else, non-ASCII included, is refused.
bool is_metadata_char(unsigned char c) {
  // Space and `/` are not in the set. The user agent separates its parts with them, so an accepted
  // value cannot split into two. InvalidMetadataValue::to_string lists the same characters and has
  // to change together with this constant.
  constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Only adds the quotes; a quote or backslash inside the text is not escaped.
std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

std::string InvalidMetadataValue::to_string() const {
  return "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  '&' |  "
         "'\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
}

std::expected<AdditionalMetadata, InvalidMetadataValue> AdditionalMetadata::create(std::string value) {
  // Every byte of a multi-byte character is above 0x7F, so checking bytes
  // refuses non-ASCII characters as the character rule does.
  if (!std::ranges::all_of(value, [](char c) { return is_metadata_char(static_cast<unsigned char>(c)); })) {
    // One refused byte refuses the whole value; nothing is replaced or dropped. An empty string
    // has no such byte and is accepted.
    return std::unexpected(InvalidMetadataValue{});
  }
  return AdditionalMetadata(std::move(value));
}

std::string debug_text(const AdditionalMetadata& metadata) {
  return fmt::format("AdditionalMetadata {{ value: {} }}", quoted(metadata.value_));
}

std::string debug_text(const AdditionalMetadataList& list) {
  return "AdditionalMetadataList(" + debug_string(list.items) + ")";
}

std::string debug_text(const SdkMetadata& metadata) {
  return fmt::format("SdkMetadata {{ name: {}, version: {} }}", quoted(metadata.name), quoted(metadata.version));
}

std::string debug_text(const UaMetadata& metadata) {
  return fmt::format("UaMetadata {{ version: {} }}", quoted(metadata.version));
}

std::string debug_text(const ApiMetadata& metadata) {
  return fmt::format("ApiMetadata {{ service_id: {}, version: {} }}", quoted(metadata.service_id),
                     quoted(metadata.version));
}

std::string_view os_family_text(OsFamily family) {
  switch (family) {
    case OsFamily::Windows: return "windows";
    case OsFamily::Linux: return "linux";
    case OsFamily::Macos: return "macos";
    case OsFamily::Android: return "android";
    case OsFamily::Ios: return "ios";
    // Other shares the return after the switch, which also covers a value outside the enumerators.
    case OsFamily::Other: break;
  }
  return "other";
}

std::string debug_text(const OsMetadata& metadata) {
  // Indexed by the enumerator's value, so the order must match OsFamily: Ios is 4 and picks "Ios".
  // A new enumerator needs its name at the same position, or the lookup picks a wrong entry or
  // runs past the end.
  static constexpr const char* kNames[] = {"Windows", "Linux", "Macos", "Android", "Ios", "Other"};
  const auto version = metadata.version ? "Some(" + quoted(*metadata.version) + ")" : std::string("None");
  return fmt::format("OsMetadata {{ os_family: {}, version: {} }}", kNames[static_cast<int>(metadata.os_family)],
                     version);
}

std::string debug_text(const LanguageMetadata& metadata) {
  return fmt::format("LanguageMetadata {{ lang: {}, version: {}, extras: {} }}", quoted(metadata.lang),
                     quoted(metadata.version), debug_text(metadata.extras));
}

std::string debug_text(const ExecEnvMetadata& metadata) {
  return fmt::format("ExecEnvMetadata {{ name: {} }}", quoted(metadata.name));
}

std::string debug_text(const FrameworkMetadata& metadata) {
  // An absent version prints as None and `2.0` as Some("2.0"), so a missing version can be told
  // from an empty one.
  const auto version = metadata.version ? "Some(" + quoted(*metadata.version) + ")" : std::string("None");
  return fmt::format("FrameworkMetadata {{ name: {}, version: {} }}", quoted(metadata.name), version);
}

}  // namespace qiz::runtime::user_agent
