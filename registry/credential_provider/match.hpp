#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::registry::credential_provider {

// The lower-cased host, with its port, of an image reference or an image
// pattern: "A.B.c:5000/team/app:latest" gives "a.b.c:5000", and so does the
// pattern "a.b.c:5000", whose port is kept as well.
std::string parse_match_host(std::string_view text);

// Whether a provider's `matchImages` pattern serves `image`: their hosts have
// as many labels, each pattern label "*" or the same text regardless of ASCII
// case. A port belongs to the last label.
bool provider_pattern_matches(std::string_view pattern, std::string_view image);

// Whether the key of a plugin's `auth` answer covers `image`: host labels as
// above but without the port, the key's port when it names one, and the key's
// path as a whole-segment prefix of the image's repository path.
bool auth_key_matches(std::string_view key, std::string_view image);

// Of `keys`, the index of the most specific one that covers `image`: longer
// keys first, then those without a wildcard. Nothing when none does.
std::optional<std::size_t> choose_auth_key(const std::vector<std::string>& keys, std::string_view image);

}  // namespace kelvo::registry::credential_provider
