#pragma once

#include <string>
#include <string_view>

namespace kelvo::protocol {

// Text from the guest made safe for the shim's log: every control character
// (below U+0020, and U+007F to U+009F) becomes U+FFFD, as does any byte that
// is not part of valid UTF-8; everything else is kept.
std::string sanitize_control_chars(std::string_view text);

}  // namespace kelvo::protocol
