#pragma once

#include <string>
#include <string_view>

namespace kelvo::shared_types {

// `text` as a JSON string, quotes included: the standard escapes, everything
// else as UTF-8. Each invalid UTF-8 run becomes U+FFFD, as lossy_utf8 reads
// it, so the result is always valid JSON and keeps the rest of the text.
std::string json_quoted(std::string_view text);

}  // namespace kelvo::shared_types
