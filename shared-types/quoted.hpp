#pragma once

#include <string>
#include <string_view>

namespace kelvo::shared_types {

// `text` in double quotes, as error messages show a value: \0 \t \r \n \\ \"
// as such, other control characters and white space other than the blank as
// \u{hex}, every byte of invalid UTF-8 as \xHH; the rest unchanged.
std::string quoted(std::string_view text);

// `text` with the escapes of `quoted`, without the quotes around it: a peer's
// text that goes into a log line or an error on one line.
std::string escaped(std::string_view text);

// The bytes of one character in single quotes, with the same escapes and \'
// for the quote instead of \".
std::string char_quoted(std::string_view character);

}  // namespace kelvo::shared_types
