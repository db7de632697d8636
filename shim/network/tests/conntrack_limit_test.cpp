/*
 * Drives the connection limit rules through their whole life. Installing puts one DROP rule in the
 * mangle PREROUTING chain for IPv4 and then for IPv6; the guard's release, or remove_rules called
 * directly, lists each family and deletes the rules that belong to the sandbox. The fixture's fake
 * programs record arguments and network namespace and can be scripted to fail, print or wait, so
 * tests check both the commands issued and the rules left behind. A guard has to be released
 * explicitly, because merely dropping it removes nothing.
 */
#include "shim/network/conntrack_limit.hpp"

#include <fcntl.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/xtables/testing/fake_xtables.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/heartbeat.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::network {
namespace {

namespace asio = boost::asio;
using fakes::xtables::Call;
using fakes::xtables::FakeXtables;
using platform::testing::run_command;
using Lines = std::vector<std::string>;

// Initialised at namespace scope so that the isolation is in place before gtest starts a test. The
// outcome is only stored here; the first test asserts it, where a failure can be reported.
const bool isolated = platform::testing::isolate_test_network();

constexpr const char* kId = "0123456789abcdef";
// Has to stay equal to "kelvo-sandbox:" followed by kId, because guards built from sandbox_id()
// are expected to report exactly this tag.
constexpr const char* kSandboxTag = "kelvo-sandbox:0123456789abcdef";

// The parse result is dereferenced directly, so kId must remain an id that SandboxId::parse
// accepts.
shared_types::SandboxId sandbox_id() { return *shared_types::SandboxId::parse(kId); }

// The rule lines of a family's mangle PREROUTING chain in the calling thread's namespace.
Lines rules(const char* program) {
  Lines lines;
  const auto listing = run_command({program, "-t", "mangle", "-S", "PREROUTING"});
  std::string_view rest = listing;
  // On a last line without a newline, end is npos: substr(0, npos) still takes the whole
  // remainder. The rest is then emptied explicitly, because npos + 1 wraps to 0 and would read the
  // same text again forever.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    // Keeping only -A lines leaves out the policy line "-P PREROUTING ACCEPT", so an empty result
    // means the chain has no rules.
    if (line.starts_with("-A")) lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

// A listing spells the rule differently from the command that added it: --connlimit-saddr follows
// the mask and the tag stands in double quotes, while rule_args has neither. The limit of 100 is
// fixed here and must match install_on.
std::string listed_rule(const char* veth, const char* tag = kSandboxTag) {
  return fmt::format(
      "-A PREROUTING -i {} -m conntrack --ctstate NEW -m connlimit --connlimit-above 100 --connlimit-mask 0 "
      "--connlimit-saddr -m comment --comment \"{}\" -j DROP",
      veth, tag);
}

// Builds the expected command for -I or -D. The leading "-w 5" lets iptables wait up to five
// seconds for the xtables lock, and the action sits at index 4, which a later test relies on.
Lines rule_args(const char* action, const char* veth) {
  Lines args{"-w", "5", "-t", "mangle", action, "PREROUTING"};
  // An insert names position 1, ahead of existing rules, while a delete finds its rule by the full
  // match and takes no number. The string_view compares text; two const char* would compare
  // addresses.
  if (std::string_view(action) == "-I") args.push_back("1");
  args.insert(args.end(), {"-i", veth, "-m", "conntrack", "--ctstate", "NEW", "-m", "connlimit", "--connlimit-above",
                           "100", "--connlimit-mask", "0", "-m", "comment", "--comment", kSandboxTag, "-j", "DROP"});
  return args;
}

const Lines kListArgs{"-w", "5", "-t", "mangle", "-S", "PREROUTING"};

// Gives each test fresh fakes, an io context and a log capture. Since xtables_ is declared first
// it is destroyed last, after io_ has dropped any handlers it still holds. host_ is read on the
// test thread at construction, before a test moves another thread elsewhere.
class ConntrackLimitTest : public ::testing::Test {
 protected:
  // Runs the installation to its end on io_ and hands back the Result unchecked, so that tests can
  // expect failure too.
  platform::Result<ConntrackLimitGuard> install_on(const char* veth) {
    return platform::testing::run(io_, install(veth, 100, sandbox_id()));
  }

  // Selects by exact level and log target, in logged order. Nothing clears log_ within a test, so
  // lines from earlier steps stay in the result.
  std::vector<std::string> messages(platform::log::Level level) const {
    std::vector<std::string> found;
    for (const auto& line : log_.lines()) {
      if (line.level == level && line.target == "kelvo_sandbox_shim::conntrack_limit") found.push_back(line.message);
    }
    return found;
  }

  FakeXtables xtables_;
  asio::io_context io_;
  platform::testing::LogCapture log_;
  const ino_t host_ = platform::testing::current_netns_inode();
};

TEST_F(ConntrackLimitTest, InstallsBothFamiliesAndTheReleaseRemovesThem) {
  ASSERT_TRUE(isolated);
  auto guard = install_on("veth-a");
  ASSERT_TRUE(guard) << guard.error().to_string();
  // IPv4 is inserted before IPv6 and nothing is listed beforehand. The host_ in each call shows
  // that the program ran in the test's own namespace.
  EXPECT_EQ(xtables_.calls(),
            (std::vector<Call>{{"iptables", rule_args("-I", "veth-a"), host_},
                               {"ip6tables", rule_args("-I", "veth-a"), host_}}));
  EXPECT_EQ(rules("iptables"), Lines{listed_rule("veth-a")});
  EXPECT_EQ(rules("ip6tables"), Lines{listed_rule("veth-a")});
  EXPECT_EQ(guard->veth(), "veth-a");
  EXPECT_EQ(guard->tag(), kSandboxTag);

  // Forgets the calls made so far, so the next comparison holds just what the release does.
  xtables_.forget_calls();
  platform::testing::run(io_, std::move(*guard).release());
  // Each family is listed first and its rule deleted from what the listing showed, one family
  // after the other.
  EXPECT_EQ(xtables_.calls(), (std::vector<Call>{{"iptables", kListArgs, host_},
                                                 {"iptables", rule_args("-D", "veth-a"), host_},
                                                 {"ip6tables", kListArgs, host_},
                                                 {"ip6tables", rule_args("-D", "veth-a"), host_}}));
  EXPECT_TRUE(rules("iptables").empty());
  EXPECT_TRUE(rules("ip6tables").empty());
  EXPECT_TRUE(messages(platform::log::Level::Warn).empty());
}

// Installation is all or nothing: when IPv6 fails after IPv4 succeeded, the IPv4 rule is deleted
// again. The caller gets the error of the failed insert even if that rollback fails as well; the
// rollback's own failure appears only as a warning.
TEST_F(ConntrackLimitTest, AFailedInstallLeavesNoRule) {
  struct Case {
    const char* what;
    nlohmann::json script;
    std::string error;
    Lines warnings;
  };
  // The warning case stands last because log_ spans the whole loop: its warning would otherwise
  // still be found when a later case expects none. Its second script entry names no program and is
  // there to fail the rollback's iptables -D with status 4.
  const Case cases[] = {
      {"ip6tables fails, the rollback works",
       {{{"program", "ip6tables"}, {"args", {"-I"}}, {"exit", 1}}},
       "ip6tables -I mangle/PREROUTING connlimit rule for veth-b exited with exit status: 1",
       {}},
      {"iptables fails first",
       {{{"program", "iptables"}, {"args", {"-I"}}, {"exit", 2}}},
       "iptables -I mangle/PREROUTING connlimit rule for veth-b exited with exit status: 2",
       {}},
      {"ip6tables and the rollback fail",
       {{{"program", "ip6tables"}, {"args", {"-I"}}, {"exit", 1}}, {{"args", {"-D"}}, {"exit", 4}}},
       "ip6tables -I mangle/PREROUTING connlimit rule for veth-b exited with exit status: 1",
       {"conntrack_limit: rollback of iptables rule for veth-b failed: iptables -D mangle/PREROUTING connlimit rule "
        "for veth-b exited with exit status: 4"}},
  };
  for (const auto& c : cases) {
    xtables_.script(c.script);
    auto guard = install_on("veth-b");
    ASSERT_FALSE(guard) << c.what;
    EXPECT_EQ(guard.error().to_string(), c.error) << c.what;
    EXPECT_EQ(messages(platform::log::Level::Warn), c.warnings) << c.what;
    // The last case's rule stays by design: the failed rollback is its only trace.
    if (c.warnings.empty()) {
      EXPECT_TRUE(rules("iptables").empty()) << c.what;
    }
    EXPECT_TRUE(rules("ip6tables").empty()) << c.what;
    // Clears the IPv4 rule that the failed rollback leaves behind, so no case starts with rules
    // from another.
    run_command({"iptables", "-t", "mangle", "-F", "PREROUTING"});
  }
}

TEST_F(ConntrackLimitTest, AMissingProgramIsASpawnError) {
  const char* saved = std::getenv("PATH");
  // Copied before PATH changes, because setenv may invalidate the buffer that getenv returned.
  const std::string path = saved;
  ::setenv("PATH", "/nonexistent", 1);
  auto guard = install_on("veth-c");
  ::setenv("PATH", path.c_str(), 1);
  // PATH is already restored at this point. A failing ASSERT leaves the test at once, and
  // restoring afterwards would let later tests run without their programs.
  ASSERT_FALSE(guard);
  EXPECT_NE(guard.error().to_string().find("No such file or directory"), std::string::npos)
      << guard.error().to_string();
}

TEST_F(ConntrackLimitTest, AnUnreadableIpv4ListingStillRemovesTheIpv6Rule) {
  auto guard = install_on("veth-d");
  ASSERT_TRUE(guard) << guard.error().to_string();
  xtables_.script({{{"program", "iptables"}, {"args", {"-S"}}, {"exit", 3}}});
  // Called while the guard is still held, with only the IPv4 listing scripted to fail. One
  // family's failure must not stop the other from being handled.
  const auto counts = platform::testing::run(io_, remove_rules("veth-d", kSandboxTag, false));
  // An empty script lifts the failure; rules() and the final release both need a readable IPv4
  // listing again.
  xtables_.script(nlohmann::json::array());
  // The unreadable count is in families, not rules: the IPv4 rule still exists but appears in no
  // rule count. Fields not named here keep their defaults.
  EXPECT_EQ(counts, (RemovalCounts{.removed = 1, .unreadable_families = 1}));
  EXPECT_EQ(rules("iptables"), Lines{listed_rule("veth-d")});
  EXPECT_TRUE(rules("ip6tables").empty());
  EXPECT_EQ(messages(platform::log::Level::Warn),
            Lines{"conntrack_limit: cannot read iptables rules for veth-d (kelvo-sandbox:0123456789abcdef), leaving "
                  "them in place: iptables -S mangle/PREROUTING exited with exit status: 3"});
  // This release can read IPv4 again and deletes the rule left there, while IPv6 has nothing more
  // to delete.
  platform::testing::run(io_, std::move(*guard).release());
  EXPECT_TRUE(rules("iptables").empty());
}

// Listing lines given to the IPv4 listing; what the removal counts, deletes and says.
TEST_F(ConntrackLimitTest, RemovalCountsAndReportsWhatItLeaves) {
  // Uses a limit of 70 instead of the 100 used for installing, so a deletion matches only if it
  // carries the limit read from the listing. The text must end in the mask's single digit, which
  // one case cuts off.
  const std::string base = "-A PREROUTING -i veth-e -m conntrack --ctstate NEW -m connlimit --connlimit-above 70 "
                           "--connlimit-mask 0";
  const std::string own = base + " -m comment --comment \"" + kSandboxTag + "\" -j DROP";
  const std::string untagged = base + " -j DROP";
  const std::string other = base + " -m comment --comment \"kelvo-sandbox:fedcba9876543210\" -j DROP";
  const std::string left_other =
      "conntrack_limit: left 1 rule(s) on veth-e in place: they are tagged for another sandbox, not " +
      std::string(kSandboxTag);
  const std::string left_untagged =
      "conntrack_limit: left 1 untagged rule(s) on veth-e in place: " + std::string(kSandboxTag) +
      " tagged its own rules, so an untagged rule here is not its to remove";
  const std::string reclaiming = "conntrack_limit: reclaiming untagged iptables rule on veth-e; " +
                                 std::string(kSandboxTag) + " predates owner tagging so this rule is its own";
  // The tag is passed without the quotes it has in the listing: they belong to the printed form,
  // and here each argument is already a separate word.
  Lines delete_own{"-w",
                   "5",
                   "-t",
                   "mangle",
                   "-D",
                   "PREROUTING",
                   "-i",
                   "veth-e",
                   "-m",
                   "conntrack",
                   "--ctstate",
                   "NEW",
                   "-m",
                   "connlimit",
                   "--connlimit-above",
                   "70",
                   "--connlimit-mask",
                   "0",
                   "-m",
                   "comment",
                   "--comment",
                   kSandboxTag,
                   "-j",
                   "DROP"};
  // Has no comment match at all, since a delete must describe the rule as it exists and this one
  // carries no tag.
  Lines delete_untagged{"-w", "5", "-t", "mangle", "-D", "PREROUTING", "-i", "veth-e", "-m", "conntrack",
                        "--ctstate", "NEW", "-m", "connlimit", "--connlimit-above", "70", "--connlimit-mask", "0",
                        "-j", "DROP"};
  struct Case {
    const char* what;
    std::vector<std::string> listing;
    // Decides whether an untagged rule on the veth is taken as the sandbox's own and deleted, or
    // left in place with a warning.
    bool reclaim_untagged;
    bool deletions_fail;
    RemovalCounts counts;
    std::vector<Lines> deletions;
    Lines warnings;
    Lines infos;
  };
  // The first case expects all zero counts: lines that differ in interface negation, mask, target
  // or state are not even reported as left. Its second line cuts the final "0" from base and
  // appends "32", giving "--connlimit-mask 32 -j DROP". Two identical rules need two deletions,
  // because one -D removes a single rule.
  const Case cases[] = {
      {"negated -i, mask 32, ACCEPT, NEW,ESTABLISHED",
       {"-A PREROUTING ! -i veth-e -m conntrack --ctstate NEW -m connlimit --connlimit-above 70 --connlimit-mask 0 "
        "-j DROP",
        base.substr(0, base.size() - 1) + "32 -j DROP", base + " -j ACCEPT",
        "-A PREROUTING -i veth-e -m conntrack --ctstate NEW,ESTABLISHED -m connlimit --connlimit-above 70 "
        "--connlimit-mask 0 -j DROP"},
       false,
       false,
       {},
       {},
       {},
       {}},
      {"own quoted tag, twice", {own, own}, false, false, {.removed = 2}, {delete_own, delete_own}, {}, {}},
      {"another tag", {other}, false, false, {.left_to_other_sandbox = 1}, {}, {left_other}, {}},
      {"untagged without reclaiming", {untagged}, false, false, {.left_untagged = 1}, {}, {left_untagged}, {}},
      {"untagged with reclaiming", {untagged}, true, false, {.removed = 1}, {delete_untagged}, {}, {reclaiming}},
      {"own rule whose deletion fails",
       {own},
       false,
       true,
       {.failed = 1},
       {delete_own},
       {"conntrack_limit: failed to remove iptables rule for veth-e (" + std::string(kSandboxTag) +
        "): iptables -D mangle/PREROUTING connlimit rule for veth-e exited with exit status: 1"},
       {}},
  };
  for (const auto& c : cases) {
    std::string listing = "-P PREROUTING ACCEPT\n";
    for (const auto& line : c.listing) listing += line + "\n";
    // The listings come from the script and no such rule is really installed, so -D is given its
    // exit status here too. IPv6 lists only its policy, which means the counts stem from IPv4
    // alone.
    xtables_.script({{{"program", "iptables"}, {"args", {"-S"}}, {"stdout", listing}},
                     {{"program", "ip6tables"}, {"args", {"-S"}}, {"stdout", "-P PREROUTING ACCEPT\n"}},
                     {{"args", {"-D"}}, {"exit", c.deletions_fail ? 1 : 0}}});
    xtables_.forget_calls();
    // A capture per case keeps earlier cases' lines out of this comparison.
    platform::testing::LogCapture log;
    const auto counts = platform::testing::run(io_, remove_rules("veth-e", kSandboxTag, c.reclaim_untagged));
    EXPECT_EQ(counts, c.counts) << c.what;
    std::vector<Lines> deletions;
    for (const auto& call : xtables_.calls()) {
      // Index 4 holds the action, after "-w", "5", "-t" and "mangle"; this skips the listing
      // calls.
      if (call.args[4] == "-D") deletions.push_back(call.args);
    }
    EXPECT_EQ(deletions, c.deletions) << c.what;
    Lines warnings;
    Lines infos;
    // Unlike messages(), this does not filter by target, so a warning or info line from elsewhere
    // would fail the case as well.
    for (const auto& line : log.lines()) {
      if (line.level == platform::log::Level::Warn) warnings.push_back(line.message);
      if (line.level == platform::log::Level::Info) infos.push_back(line.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.what;
    EXPECT_EQ(infos, c.infos) << c.what;
  }
}

TEST_F(ConntrackLimitTest, AGuardReleasedFromInsideAPodNamespaceRemovesTheHostRulesOnly) {
  platform::testing::PodNetns pod;
  // The same rule in the pod: a removal in the wrong namespace would take it.
  Lines in_pod{"iptables"};
  const auto args = rule_args("-I", "veth-f");
  in_pod.insert(in_pod.end(), args.begin(), args.end());
  pod.run(in_pod);
  auto guard = install_on("veth-f");
  ASSERT_TRUE(guard) << guard.error().to_string();
  xtables_.forget_calls();

  // Stays 0 if an ASSERT ends the thread's function early, so the comparison after the join fails
  // as well.
  ino_t dropper_after = 0;
  // setns moves only the calling thread, so a separate thread enters the pod while the test thread
  // stays in the host namespace.
  std::thread([&] {
    const platform::fs::UniqueFd netns(::open(pod.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::setns(netns.get(), CLONE_NEWNET), 0);
    // A context of its own lets the thread inside the pod drive the release, instead of the
    // fixture's io_.
    asio::io_context io;
    platform::testing::run(io, std::move(*guard).release());
    dropper_after = platform::testing::current_netns_inode();
  }).join();

  // The release works on the host's rules without moving its caller: the thread is still in the
  // pod afterwards.
  EXPECT_EQ(dropper_after, pod.inode());
  const auto calls = xtables_.calls();
  // One listing and one deletion for each of the two families. Without this count, the loop below
  // would pass on an empty list.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) EXPECT_EQ(call.netns, host_) << call.program;
  EXPECT_TRUE(rules("iptables").empty());
  EXPECT_TRUE(rules("ip6tables").empty());
  EXPECT_EQ(pod.run({"iptables", "-t", "mangle", "-S", "PREROUTING"}),
            "-P PREROUTING ACCEPT\n" + listed_rule("veth-f") + "\n");
}

TEST_F(ConntrackLimitTest, ADropWithoutReleaseOnlyLogsAnError) {
  {
    auto guard = install_on("veth-g");
    ASSERT_TRUE(guard) << guard.error().to_string();
    xtables_.forget_calls();
  }
  // Checked before rules(), which runs iptables itself.
  EXPECT_TRUE(xtables_.calls().empty());
  EXPECT_EQ(rules("iptables"), Lines{listed_rule("veth-g")});
  EXPECT_EQ(messages(platform::log::Level::Error),
            Lines{"conntrack_limit: guard for veth-g dropped without release; its rules stay in place"});
  // The guard is gone, so nothing else would remove the rules it left.
  run_command({"iptables", "-t", "mangle", "-F", "PREROUTING"});
  run_command({"ip6tables", "-t", "mangle", "-F", "PREROUTING"});
}

TEST_F(ConntrackLimitTest, TheIoThreadKeepsServingWhileTheReleaseWaitsForIptables) {
  auto guard = install_on("veth-h");
  ASSERT_TRUE(guard) << guard.error().to_string();
  // Only the directory is created here; the "open" file does not exist yet, so a listing that
  // waits for it is held up.
  const auto gate = platform::testing::make_temp_dir("kelvo-xtables-gate") / "open";
  xtables_.script({{{"args", {"-S"}}, {"wait_for", gate.native()}}});

  // False means the release had not finished first. The gate's path is passed along because the
  // listings can go on only once that file exists.
  EXPECT_FALSE(platform::testing::ended_before_heartbeat(io_, std::move(*guard).release(), gate));
  EXPECT_TRUE(rules("iptables").empty());
  EXPECT_TRUE(rules("ip6tables").empty());
  std::filesystem::remove_all(gate.parent_path());
}

}  // namespace
}  // namespace kelvo::shim::network
