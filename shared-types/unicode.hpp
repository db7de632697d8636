#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::shared_types {

// The first character of a non-empty byte string. Invalid UTF-8 yields the
// longest prefix that could have begun a valid sequence (at least one byte),
// so that each such run counts as one replaced character.
struct Utf8Char {
  char32_t code_point;  // U+FFFD when invalid
  std::size_t size;     // bytes taken from the text
  bool valid;
};
Utf8Char decode_utf8(std::string_view text);

// The text with every invalid run replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// Where a prefix must end: at most this many bytes and this many characters.
struct Utf8Limit {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_chars = std::numeric_limits<std::size_t>::max();
};

// The longest prefix of `text` within `limit` that cuts no character.
// Characters are those decode_utf8 reads: an invalid run is one character.
std::string_view utf8_prefix(std::string_view text, Utf8Limit limit);

// The Unicode White_Space property (PropList.txt).
bool is_white_space(char32_t code_point);

// The runs of `text` between Unicode white space, in order; none empty.
std::vector<std::string_view> white_space_words(std::string_view text);

// `text` without the Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kelvo::shared_types
