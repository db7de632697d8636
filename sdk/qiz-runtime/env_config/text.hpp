#pragma once

#include <string>
#include <string_view>

// Text helpers of the profile grammar: "whitespace" there means blank and tab,
// except where the Unicode White_Space list is asked for.
namespace qiz::runtime::env_config::text {

bool is_blank_or_tab(char c);
std::string_view trim_blanks(std::string_view text);

// Whether `text` ends with the UTF-8 form of a White_Space character.
bool ends_with_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

bool has_ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// Letters, digits and "_-/.%@:+" only; the empty text passes.
bool is_identifier(std::string_view text);

}  // namespace qiz::runtime::env_config::text
