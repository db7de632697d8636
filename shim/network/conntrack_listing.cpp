/*
 * Finds the connection-limit rules of one host veth in an iptables listing and tells whose each
 * one is. classify_listing cuts the cleaned text into lines and gives each to classify_line, which
 * looks options up by name among the line's words, so their order in the rule does not matter.
 */
#include "shim/network/conntrack_listing.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "shared-types/decimal.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::network {

namespace {

using Words = std::vector<std::string_view>;

// The word after the first `option`; none when the option is absent, last,
// or negated by a "!" before it.
std::optional<std::string_view> value_of(const Words& words, std::string_view option) {
  const auto at = std::find(words.begin(), words.end(), option);
  if (at == words.end() || at + 1 == words.end()) return std::nullopt;
  // "! -i veth0" covers the interfaces other than veth0, so its value must not pass for a match on
  // veth0.
  if (at != words.begin() && *(at - 1) == "!") return std::nullopt;
  return *(at + 1);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = shared_types::parse_u64(text);
  // 4294967296 is refused here; the cast alone would turn it into 0, and a deletion would then
  // name another limit.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

RuleOwner owner_of(std::optional<std::string_view> comment, std::string_view tag) {
  if (!comment) return RuleOwner::Untagged;
  auto text = *comment;
  // Words are split at white space, so a quoted comment like "a b" arrives as its first piece,
  // with no closing quote, and counts as another sandbox's.
  if (text.starts_with('"')) {
    // iptables quotes comments; an unclosed quote is someone else's text.
    if (text.size() == 1 || !text.ends_with('"')) return RuleOwner::OtherSandbox;
    // Two characters or more by now, so the subtraction can't wrap.
    text = text.substr(1, text.size() - 2);
  }
  return text == tag ? RuleOwner::ThisSandbox : RuleOwner::OtherSandbox;
}

}  // namespace

std::optional<ListedRule> classify_line(std::string_view line, std::string_view veth, std::string_view tag) {
  const auto words = shared_types::white_space_words(line);
  if (words.size() < 2 || words[0] != "-A" || words[1] != "PREROUTING") return std::nullopt;
  // An absent or negated option gives nullopt, which equals no string, so each test also requires
  // its option to be there.
  if (value_of(words, "-i") != veth || value_of(words, "--ctstate") != "NEW" ||
      value_of(words, "--connlimit-mask") != "0" || value_of(words, "-j") != "DROP") {
    return std::nullopt;
  }
  const auto above = value_of(words, "--connlimit-above");
  const auto limit = above ? parse_u32(*above) : std::nullopt;
  if (!limit) return std::nullopt;
  return ListedRule{owner_of(value_of(words, "--comment"), tag), *limit};
}

std::vector<ListedRule> classify_listing(std::string_view listing, std::string_view veth, std::string_view tag) {
  // Has to outlive the loop, whose line and rest are views into it; the returned rules hold no
  // view.
  const std::string text = shared_types::lossy_utf8(listing);
  std::vector<ListedRule> rules;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    // A last line without "\n" leaves nothing to read, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto rule = classify_line(line, veth, tag)) rules.push_back(*rule);
  }
  return rules;
}

}  // namespace kelvo::shim::network
