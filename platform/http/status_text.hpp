#pragma once

#include <string>

namespace kelvo::platform::http {

// "400 Bad Request"; "<unknown status code>" after the number for a code
// without a registered reason phrase.
std::string status_text(unsigned status);

}  // namespace kelvo::platform::http
