/*
 * Checks names, absolute paths and digests by their text alone, without touching the file system.
 * The validate functions test for emptiness first, because later steps read the first character,
 * and then return at the first broken rule, so the order of checks decides which message a caller
 * sees. Rejected values mostly go through a quoting helper before they enter a message. The digest
 * check answers with a plain bool instead of an error.
 */
#include "shared-types/validators.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "shared-types/hex.hpp"
#include "shared-types/path_components.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shared_types {

namespace {

using platform::Error;

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
         c == '-' || c == '.';
}

bool is_dot_or_dot_dot(std::string_view value) { return value == "." || value == ".."; }

bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7E; }

// Whether the text begins or ends with a white-space character.
bool has_surrounding_white_space(std::string_view value) {
  // Needs a non-empty value, which the caller has checked. The last character is found by decoding
  // from the front, since its first byte is not known from the end; a one-character value leaves
  // `last` equal to `first`.
  Utf8Char first = decode_utf8(value);
  Utf8Char last = first;
  for (std::string_view rest = value.substr(first.size); !rest.empty(); rest.remove_prefix(last.size)) {
    last = decode_utf8(rest);
  }
  const auto white = [](const Utf8Char& c) { return c.valid && is_white_space(c.code_point); };
  return white(first) || white(last);
}

}  // namespace

platform::Result<void> validate_id_chars(std::string_view name, std::string_view value) {
  if (value.empty()) return std::unexpected(Error(fmt::format("{} must not be empty", name)));
  if (is_dot_or_dot_dot(value)) {
    return std::unexpected(Error(fmt::format("{} must not be '.' or '..': {}", name, quoted(value))));
  }
  for (std::size_t offset = 0; offset < value.size(); ++offset) {
    // For "ab" followed by the bytes C3 A9 the loop stops at offset 2, and decoding there lets the
    // message quote both bytes as one character.
    if (is_id_char(value[offset])) continue;
    // Everything before is ASCII, so the byte offset is also the character offset.
    const Utf8Char bad = decode_utf8(value.substr(offset));
    return std::unexpected(Error(fmt::format("{} contains invalid character {} at offset {}: {}", name,
                                             char_quoted(value.substr(offset, bad.size)), offset, quoted(value))));
  }
  return {};
}

platform::Result<void> validate_no_whitespace(std::string_view name, std::string_view value) {
  if (value.empty()) return std::unexpected(Error(fmt::format("{} must not be empty", name)));
  // This runs before the ASCII check, so a trailing U+00A0 is reported as white space and not as
  // non-ASCII. White space inside the value is allowed: "a b" passes, " a" does not.
  if (has_surrounding_white_space(value)) {
    return std::unexpected(Error(fmt::format("{} has leading/trailing whitespace: {}", name, quoted(value))));
  }
  for (char c : value) {
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative, hence below
    // 0x20, or above 0x7E.
    if (c != '\t' && !is_printable_ascii(c)) {
      return std::unexpected(Error(fmt::format("{} contains non-ASCII or control characters", name)));
    }
  }
  if (value.find_first_of("/\\") != std::string_view::npos || is_dot_or_dot_dot(value)) {
    return std::unexpected(Error(fmt::format("{} contains path separator or traversal: {}", name, value)));
  }
  return {};
}

platform::Result<void> validate_printable_ascii(std::string_view name, std::string_view value) {
  if (value.empty()) return std::unexpected(Error(fmt::format("{} must not be empty", name)));
  if (value.front() != '/') {
    return std::unexpected(Error(fmt::format("{} must be absolute: {}", name, quoted(value))));
  }
  for (char c : value) {
    if (!is_printable_ascii(c)) {
      return std::unexpected(
          Error(fmt::format("{} contains non-ASCII or control characters: {}", name, quoted(value))));
    }
  }
  if (has_parent_dir_component(value)) {
    return std::unexpected(Error(fmt::format("{} contains path traversal: {}", name, quoted(value))));
  }
  return {};
}

platform::Result<std::filesystem::path> validated_absolute_path(std::string_view name, std::string_view value) {
  if (auto valid = validate_printable_ascii(name, value); !valid) return std::unexpected(std::move(valid.error()));
  return std::filesystem::path(value);
}

std::optional<std::size_t> digest_hex_length(std::string_view algorithm) {
  if (algorithm == "sha256") return 64;
  if (algorithm == "sha384") return 96;
  if (algorithm == "sha512") return 128;
  return std::nullopt;
}

bool is_valid_digest(std::string_view value) {
  // The first colon ends the algorithm name. A further colon lands in the hex part, where it fails
  // the digit test even if the length fits.
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto hex_length = digest_hex_length(value.substr(0, colon));
  if (!hex_length) return false;
  const std::string_view hex = value.substr(colon + 1);
  // Lengths must match exactly: a sha256 digest has 64 digits after its 7-character prefix, 71
  // characters in all.
  if (hex.size() != *hex_length) return false;
  return std::ranges::all_of(hex, [](char c) { return is_hex_digit(c, HexCase::Lower); });
}

}  // namespace kelvo::shared_types
