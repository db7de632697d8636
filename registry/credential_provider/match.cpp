/*
 * Decides which provider serves an image and which key of a plugin's answer holds its credentials.
 * Both questions compare hosts label by label through labels_match: provider_pattern_matches hands
 * it whole hosts with the port still attached, while auth_key_matches first cuts key and image
 * with locate and then checks port and path on their own. choose_auth_key ranks the keys by how
 * specific they are and stops at the first that covers the image.
 */
#include "registry/credential_provider/match.hpp"

#include <algorithm>
#include <numeric>
#include <ranges>
#include <tuple>

namespace kelvo::registry::credential_provider {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; });
  return lowered;
}

// The labels are views into `host`, so its text must outlive them.
std::vector<std::string_view> labels(std::string_view host) {
  std::vector<std::string_view> result;
  for (const auto label : std::views::split(host, '.')) result.emplace_back(label.begin(), label.end());
  return result;
}

// A "*" stands for exactly one label, since the counts must agree: "*.example.com" takes
// "r.example.com" but neither "example.com" nor "a.b.example.com".
bool labels_match(std::string_view pattern_host, std::string_view host) {
  const auto pattern = labels(pattern_host);
  const auto target = labels(host);
  if (pattern.size() != target.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != "*" && lower_ascii(pattern[i]) != lower_ascii(target[i])) return false;
  }
  return true;
}

// A reference or key cut into host name, port and repository path, without tag or digest.
struct Location {
  std::string_view name;
  std::string_view port;
  std::string_view path;
};

Location locate(std::string_view text) {
  text = text.substr(0, text.find('@'));
  const auto slash = text.find('/');
  std::string_view host = text.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  // Only a ":" in the last path segment starts a tag, so "team/app:1" becomes "team/app".
  if (const auto colon = path.rfind(':'); colon != std::string_view::npos && path.find('/', colon) == std::string_view::npos) {
    path = path.substr(0, colon);
  }
  Location location{host, {}, path};
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    location.name = host.substr(0, colon);
    location.port = host.substr(colon + 1);
  }
  return location;
}

// The prefix "team/" is cut to "team", which covers "team" and "team/app" but not "teammate",
// where the byte after the prefix is no "/".
bool path_covers(std::string_view prefix, std::string_view path) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty()) return true;
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

std::string parse_match_host(std::string_view text) {
  text = text.substr(0, text.find('@'));
  // A ":" after which no "." or "/" follows ends a tag; a text without "/"
  // has no repository, so its ":" names a port.
  if (text.find('/') != std::string_view::npos) {
    if (const auto colon = text.rfind(':');
        colon != std::string_view::npos && text.find_first_of("./", colon) == std::string_view::npos) {
      text = text.substr(0, colon);
    }
  }
  return lower_ascii(text.substr(0, text.find('/')));
}

bool provider_pattern_matches(std::string_view pattern, std::string_view image) {
  // The port stays in the last label, so "*.example.com" does not serve "r.example.com:5000".
  return labels_match(parse_match_host(pattern), parse_match_host(image));
}

bool auth_key_matches(std::string_view key, std::string_view image) {
  const Location want = locate(key);
  const Location have = locate(image);
  return labels_match(want.name, have.name) && (want.port.empty() || want.port == have.port) &&
         path_covers(want.path, have.path);
}

std::optional<std::size_t> choose_auth_key(const std::vector<std::string>& keys, std::string_view image) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  // The length is negated to put longer keys first, and false sorts before true, so of two 13-byte
  // keys "r.example.com" comes before "*.example.com". The text itself settles what is still tied,
  // which keeps the choice independent of the order of `keys`.
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    const auto rank = [&](std::size_t i) {
      return std::make_tuple(-static_cast<long>(keys[i].size()), keys[i].find('*') != std::string::npos,
                             std::string_view(keys[i]));
    };
    return rank(a) < rank(b);
  });
  for (const auto i : order) {
    if (auth_key_matches(keys[i], image)) return i;
  }
  return std::nullopt;
}

}  // namespace kelvo::registry::credential_provider
