#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

// Checks of text that comes from outside before it builds a path, a jail
// name, a cgroup name or a log prefix. They only look at the text. Each
// returns the first rule that fails; its message begins with `name`, the
// field name the caller passes ("container_id", "sandbox_uid", ...).

// An identifier: not empty, not "." or "..", only ASCII letters, digits and
// '_', '+', '-', '.'.
platform::Result<void> validate_id_chars(std::string_view name, std::string_view value);

// A single path component: not empty, no Unicode white space at either end,
// only TAB and printable ASCII, no '/' or '\', not "." or "..".
platform::Result<void> validate_no_whitespace(std::string_view name, std::string_view value);

// An absolute host path: not empty, starts with '/', only printable ASCII
// (no TAB), no ".." component.
platform::Result<void> validate_printable_ascii(std::string_view name, std::string_view value);

// `value` as a path once validate_printable_ascii accepts it.
platform::Result<std::filesystem::path> validated_absolute_path(std::string_view name, std::string_view value);

// How many hex digits a digest of `algorithm` ("sha256", "sha384", "sha512")
// has; nullopt for any other algorithm.
std::optional<std::size_t> digest_hex_length(std::string_view algorithm);

// An OCI content digest: "sha256:", "sha384:" or "sha512:" followed by 64, 96
// or 128 lower-case hex digits.
bool is_valid_digest(std::string_view value);

}  // namespace kelvo::shared_types
