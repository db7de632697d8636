/*
 * Checks how a redirect rule is taken out of a pod's network namespace, using a fake xtables that
 * records the commands and can be scripted to fail. A test puts its rule in by hand and clears the
 * record, so that the calls seen later come from the code under test. The results are read from
 * three places: the recorded calls, the rules still listed in the pod, and the captured log. The
 * lock test also goes through start, to see an install fail.
 */
#include "shim/portforward/iptables_redirect.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/xtables/testing/fake_xtables.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/xtables.hpp"
#include "shim/portforward/port_forward.hpp"

namespace kelvo::shim::portforward {
namespace {

namespace asio = boost::asio;
using fakes::xtables::Call;
using Args = std::vector<std::string>;

// Set during static initialization, ahead of the fixtures.
const bool isolated = platform::testing::isolate_test_network();

// One builder serves both actions, because iptables deletes a rule by the same specification that
// added it. The first two arguments make the command wait up to five seconds for the xtables lock.
Args rule(const char* action, const char* destination, std::uint16_t port) {
  return {"-w", "5", "-t", "nat", action, "OUTPUT", "-p", "tcp", "-d", destination, "-j", "REDIRECT", "--to-ports",
          std::to_string(port)};
}

std::vector<std::string> warnings(const platform::testing::LogCapture& log) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.level == platform::log::Level::Warn) found.push_back(line.message);
  }
  return found;
}

class IptablesRedirectTest : public ::testing::Test {
 protected:
  // The rule for `port` appended in the pod, as the install does.
  void install(bool ipv6, std::uint16_t port) {
    Args argv{std::string(network::program(network::family_of(ipv6)))};
    const auto args = rule("-A", ipv6 ? "::1" : "127.0.0.1", port);
    // Skips "-w" and "5", so the command starts with the table: iptables -t nat -A OUTPUT and so
    // on.
    argv.insert(argv.end(), args.begin() + 2, args.end());
    pod_.run(argv);
    // Without this the install would show up among the calls that the tests compare.
    xtables_.forget_calls();
  }

  // Takes the redirect by value, so the released object is also destroyed here and a complaint
  // from its destructor would be in the log by the time the test looks.
  void release(IptablesRedirect redirect) { platform::testing::run(io_, std::move(redirect).release()); }

  fakes::xtables::FakeXtables xtables_;
  platform::testing::PodNetns pod_;
  platform::testing::LogCapture log_;
  asio::io_context io_;
};

TEST_F(IptablesRedirectTest, ReleaseRemovesTheRuleInsideThePodNamespaceOnly) {
  ASSERT_TRUE(isolated);
  struct Case {
    bool ipv6;
    std::uint16_t port;
    const char* program;
    const char* destination;
  };
  const Case cases[] = {{false, 40000, "iptables", "127.0.0.1"}, {true, 40001, "ip6tables", "::1"}};
  // Compared again after a release, to show that the test's own thread was not left in the pod's
  // namespace.
  const auto own = platform::testing::current_netns_inode();
  for (const auto& c : cases) {
    install(c.ipv6, c.port);
    release(IptablesRedirect(pod_.path(), c.port, c.ipv6));
    // Compares the whole record, so an extra command fails the test as well; the inode shows that
    // the deletion ran inside the pod.
    EXPECT_EQ(xtables_.calls(), (std::vector<Call>{{c.program, rule("-D", c.destination, c.port), pod_.inode()}}));
    EXPECT_EQ(pod_.run({c.program, "-t", "nat", "-S", "OUTPUT"}), "-P OUTPUT ACCEPT\n") << c.program;
    EXPECT_EQ(platform::testing::current_netns_inode(), own);
  }
  EXPECT_TRUE(warnings(log_).empty());
}

// No rule for port 40002 is ever installed: the first case fails by the scripted exit status, the
// second because its namespace path does not exist.
TEST_F(IptablesRedirectTest, RemovalProblemsAreLoggedNeverRaised) {
  struct Case {
    const char* what;
    nlohmann::json script;
    std::string netns_path;
    std::string warning;
  };
  const Case cases[] = {
      {"deletion refused", {{{"args", {"-D"}}, {"exit", 1}}}, pod_.path(),
       "portforward: iptables -D tcp exited with exit status: 1"},
      {"namespace gone", nlohmann::json::array(), "/nonexistent/kelvo-netns/net",
       "portforward: failed to clean up tcp iptables rule: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    xtables_.script(c.script);
    // A capture per case keeps the first case's warning out of the second comparison.
    platform::testing::LogCapture log;
    release(IptablesRedirect(c.netns_path, 40002, false));
    EXPECT_EQ(warnings(log), std::vector<std::string>{c.warning}) << c.what;
  }
}

TEST_F(IptablesRedirectTest, ADropWithoutReleaseOnlyLogsAnError) {
  install(false, 40004);
  { const IptablesRedirect redirect(pod_.path(), 40004, false); }
  EXPECT_TRUE(xtables_.calls().empty());
  EXPECT_EQ(pod_.run({"iptables", "-t", "nat", "-S", "OUTPUT"}),
            "-P OUTPUT ACCEPT\n-A OUTPUT -d 127.0.0.1/32 -p tcp -j REDIRECT --to-ports 40004\n");
  std::vector<std::string> errors;
  for (const auto& line : log_.lines()) {
    if (line.level == platform::log::Level::Error) errors.push_back(line.message);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"portforward: tcp iptables rule for port 40004 dropped without release; it "
                                             "stays in the pod's namespace"});
}

// iptables-legacy on a lock file of the test's own, held by the test.
TEST_F(IptablesRedirectTest, AHeldLockMakesInstallAndDropGiveUpAfterFiveSeconds) {
  const auto dir = platform::testing::make_temp_dir("kelvo-xtables-lock");
  const auto lock_path = dir / "xtables.lock";
  ::setenv("XTABLES_LOCKFILE", lock_path.c_str(), 1);
  xtables_.script({{{"legacy", true}}});
  // Must come before the lock is taken, or this command would be kept out by it too.
  install(false, 40003);
  // The lock belongs to this open file and lasts until the descriptor closes at the end of the
  // test, so it covers both the install and the removal.
  const platform::fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);

  auto began = std::chrono::steady_clock::now();
  auto forward = platform::testing::run(
      io_, start(pod_.path(), asio::ip::make_address_v4("10.0.0.5"), std::nullopt, platform::async::CancellationToken()));
  const auto install_took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(forward);
  // Only the start of the message is compared, since the kernel picks the port that follows.
  EXPECT_TRUE(forward.error().to_string().starts_with("iptables tcp REDIRECT to port ")) << forward.error().to_string();

  began = std::chrono::steady_clock::now();
  release(IptablesRedirect(pod_.path(), 40003, false));
  const auto drop_took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(warnings(log_), std::vector<std::string>{"portforward: iptables -D tcp exited with exit status: 4"});

  for (const auto took : {install_took, drop_took}) {
    // The lower bound shows that the command did wait, with half a second of tolerance on the
    // five; the upper one leaves room for a slow machine and still catches a much longer wait.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LT(took, std::chrono::seconds(15));
  }
  ::unsetenv("XTABLES_LOCKFILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::shim::portforward
