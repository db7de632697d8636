/*
 * Checks how text printed by `iptables -S` becomes ownership decisions. classify_line yields an
 * owner and a limit for an unnegated DROP rule on the given veth, and nothing for other lines;
 * classify_listing does the same across a whole listing and keeps the order. The owner follows
 * from comparing the rule's comment with the sandbox's tag.
 */
#include "shim/network/conntrack_listing.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::shim::network {
namespace {

constexpr std::string_view kVeth = "veth1";
constexpr std::string_view kTag = "kelvo-sandbox:0123456789abcdef";

// A rule as `iptables -S` prints the one this program installs, with its parts replaceable.
struct Parts {
  std::string veth_match = "-i veth1";
  std::string ctstate = "--ctstate NEW";
  std::string above = "100";
  std::string mask = "0";
  std::string comment = R"(-m comment --comment "kelvo-sandbox:0123456789abcdef")";
  std::string target = "DROP";
};

// An empty comment leaves two spaces in a row before -j, so the untagged case also needs runs of
// blanks to count as one gap.
std::string listed(const Parts& p) {
  return "-A PREROUTING " + p.veth_match + " -m conntrack " + p.ctstate + " -m connlimit --connlimit-above " +
         p.above + " --connlimit-mask " + p.mask + " --connlimit-saddr " + p.comment + " -j " + p.target;
}

TEST(ConntrackLimitListing, ClassifiesOnlyUnnegatedDropRulesOfTheVeth) {
  const auto own = ListedRule{RuleOwner::ThisSandbox, 100};
  const auto other = ListedRule{RuleOwner::OtherSandbox, 100};
  struct Case {
    const char* what;
    std::string line;
    std::optional<ListedRule> expected;
  };
  // Starts from the sandbox's own rule and changes one part, so a differing result can only come
  // from that part.
  auto with = [](auto change) {
    Parts parts;
    change(parts);
    return listed(parts);
  };
  // Names and tags must match whole: veth10 is not veth1, and a tag with one more character
  // belongs to another sandbox. An unbalanced quote is not stripped, so such a comment also
  // differs from the tag, while --comment without a value counts as untagged. Limits must fit 32
  // bits: 4294967295 is accepted, 4294967296 gives nothing, and "+64" reads as 64.
  const Case cases[] = {
      {"own rule, quoted as iptables prints it", listed({}), own},
      {"own rule, unquoted", with([](Parts& p) { p.comment = "-m comment --comment " + std::string(kTag); }), own},
      {"negated -i", with([](Parts& p) { p.veth_match = "! -i veth1"; }), std::nullopt},
      {"another veth", with([](Parts& p) { p.veth_match = "-i veth10"; }), std::nullopt},
      {"no -i", with([](Parts& p) { p.veth_match = "-s 10.0.0.1/32"; }), std::nullopt},
      {"negated ctstate", with([](Parts& p) { p.ctstate = "! --ctstate NEW"; }), std::nullopt},
      {"NEW,ESTABLISHED", with([](Parts& p) { p.ctstate = "--ctstate NEW,ESTABLISHED"; }), std::nullopt},
      {"mask 32", with([](Parts& p) { p.mask = "32"; }), std::nullopt},
      {"ACCEPT", with([](Parts& p) { p.target = "ACCEPT"; }), std::nullopt},
      {"another sandbox's tag", with([](Parts& p) { p.comment = R"(-m comment --comment "kelvo-sandbox:ffff")"; }),
       other},
      {"own tag as a prefix only",
       with([](Parts& p) { p.comment = R"(-m comment --comment "kelvo-sandbox:0123456789abcdef0")"; }), other},
      {"a lone quote", with([](Parts& p) { p.comment = R"(-m comment --comment ")"; }), other},
      {"an unclosed quote", with([](Parts& p) { p.comment = "-m comment --comment \"" + std::string(kTag); }), other},
      {"untagged", with([](Parts& p) { p.comment = ""; }), ListedRule{RuleOwner::Untagged, 100}},
      {"comment option last",
       "-A PREROUTING -i veth1 --ctstate NEW --connlimit-above 100 --connlimit-mask 0 -j DROP --comment",
       ListedRule{RuleOwner::Untagged, 100}},
      {"limit with a plus", with([](Parts& p) { p.above = "+64"; }), ListedRule{RuleOwner::ThisSandbox, 64}},
      {"largest limit", with([](Parts& p) { p.above = "4294967295"; }),
       ListedRule{RuleOwner::ThisSandbox, 4294967295u}},
      {"limit beyond 32 bits", with([](Parts& p) { p.above = "4294967296"; }), std::nullopt},
      {"negative limit", with([](Parts& p) { p.above = "-5"; }), std::nullopt},
      {"a plus alone", with([](Parts& p) { p.above = "+"; }), std::nullopt},
      {"another chain", "-A OUTPUT -i veth1 -m conntrack --ctstate NEW -m connlimit --connlimit-above 100 "
                        "--connlimit-mask 0 -j DROP",
       std::nullopt},
      {"the policy line", "-P PREROUTING ACCEPT", std::nullopt},
      {"target missing", "-A PREROUTING -i veth1 --ctstate NEW --connlimit-above 100 --connlimit-mask 0 -j",
       std::nullopt},
      {"tabs and no-break spaces between words",
       "-A\tPREROUTING\u00a0-i veth1 --ctstate NEW --connlimit-above 7 --connlimit-mask 0 -j DROP",
       ListedRule{RuleOwner::Untagged, 7}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_line(c.line, kVeth, kTag), c.expected) << c.what << ": " << c.line;
  }
}

TEST(ConntrackLimitListing, ReadsEveryLineOfALossyListing) {
  // Mixes both line endings, ends without a newline and includes bytes that are not valid UTF-8.
  // The policy and garbage lines give no entry and do not stop the reading, so five lines yield
  // three rules.
  const std::string listing = "-P PREROUTING ACCEPT\r\n" + listed({}) + "\r\n\xff\xfe garbage\n" + listed({}) + "\n" +
                              listed({.comment = ""});
  EXPECT_EQ(classify_listing(listing, kVeth, kTag),
            (std::vector<ListedRule>{{RuleOwner::ThisSandbox, 100},
                                     {RuleOwner::ThisSandbox, 100},
                                     {RuleOwner::Untagged, 100}}));
  // No text means no rules, not an error.
  EXPECT_TRUE(classify_listing("", kVeth, kTag).empty());
}

}  // namespace
}  // namespace kelvo::shim::network
