#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::platform::bytes {

// The index of the first byte that does not belong to a well-formed UTF-8
// sequence (RFC 3629: no overlong forms, surrogates or code points above
// U+10FFFF), or nothing when all of `text` is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

inline bool is_utf8(std::string_view text) { return !first_invalid_utf8(text); }

// The length of the well-formed sequence starting at `text[at]`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The length of the ill-formed sequence at `text[at]` (1 to 3 bytes: the
// lead byte and the continuation bytes it accepted), or nothing when `text`
// ends inside a sequence that more bytes could complete.
std::optional<std::size_t> invalid_sequence_length(std::string_view text, std::size_t at);

// The bytes with every ill-formed sequence shown as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kelvo::platform::bytes
