/*
 * Tests what the proxy does in the guest when a container is removed: it asks the sandbox's shim
 * to remove it too, and the outcome shows only in a log record, never in the caller's status. A
 * scripted shim, a connector that can hold a connection, and a manual clock produce each outcome,
 * so the bounds of 2 s and 35 s pass without real waiting. One table test walks through the
 * outcomes in order.
 */
#include <sys/un.h>

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cri-proxy/forward/tests/forward_fixture.hpp"
#include "cri-proxy/forward/tests/shim_stand_in.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::cri_proxy::forward {
namespace {

namespace cri = runtime::v1;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::LogCapture;
using testing::call_context;
using testing::ForwardFixture;
using testing::ShimStandIn;

// Holds every connection to a socket named "held.sock" until the clock gives up on it.
class HoldingConnector final : public SocketConnector {
 public:
  explicit HoldingConnector(platform::async::Clock& clock) : clock_(clock) {}

  // SocketConnector
  platform::Awaitable<platform::Result<platform::ttrpc::Socket>> connect(const ShimSocketAddress& address) override {
    const auto& unix_address = reinterpret_cast<const sockaddr_un&>(address.storage);
    if (address.family() != AF_UNIX || !std::string_view(unix_address.sun_path).ends_with("held.sock")) {
      co_return co_await system_connector().connect(address);
    }
    // Waits on the injected clock, far beyond the 2 s bound, so the caller's timeout comes first.
    // The wait counts as one of the clock's sleepers.
    co_await clock_.sleep(24h);
    co_return std::unexpected(platform::Error("held"));
  }

 private:
  platform::async::Clock& clock_;
};

// The reclaim's own records: those that start "remove_container:".
std::vector<LogCapture::Line> reclaim_lines(const LogCapture& capture) {
  std::vector<LogCapture::Line> lines;
  for (const auto& line : capture.lines()) {
    if (line.message.starts_with("remove_container:")) lines.push_back(line);
  }
  return lines;
}

// Limited by real time, as the manual clock stands still meanwhile. A failed ASSERT leaves only
// this function; the calling test goes on.
template <class Done>
void wait_until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the condition never held";
    std::this_thread::sleep_for(5ms);
  }
}

class GuestReclaim : public ::testing::Test {
 protected:
  // The shim uses up these three answers in order, so the table's "error status", "silent past 35
  // s" and "success" rows must keep that order.
  GuestReclaim() : shim_(dir_, R"({"RemoveContainer": [
        {"error": {"code": "NOT_FOUND", "message": "no such container"}}, {"do": "hang"}, {}]})") {}
  ~GuestReclaim() override { std::filesystem::remove_all(dir_); }

  // RemoveContainer of `id` through the proxy, containerd answering success.
  std::future<::grpc::Status> remove(const std::string& id) {
    // Runs on its own thread because the test has to move the clock while the call hangs. The
    // context lives until the call returns, and its 30 s deadline is real time, so advancing the
    // manual clock by 35 s does not trip it.
    return std::async(std::launch::async, [this, id] {
      cri::RemoveContainerRequest request;
      request.set_container_id(id);
      cri::RemoveContainerResponse response;
      return fixture_.runtime().RemoveContainer(call_context().get(), request, &response);
    });
  }

  static std::filesystem::path fresh_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("kgr-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }

  // The order matters: connector_ refers to clock_, and fixture_ to both, so fixture_ is built
  // last and destroyed first.
  std::filesystem::path dir_ = fresh_dir();
  platform::async::ManualClock clock_;
  HoldingConnector connector_{clock_};
  ShimStandIn shim_;
  ForwardFixture fixture_{"", testing::refusing_pod_services(), clock_, connector_};
};

TEST_F(GuestReclaim, EachOutcomeIsOneRecordAndKubeletSeesContainerdsSuccess) {
  std::ofstream(dir_ / "held.sock");
  struct Case {
    std::string name;
    std::string address;  // the sandbox's shim; empty: not in the map
    // Once this holds, the clock moves by `advance`.
    std::function<bool()> ready;
    platform::async::Duration advance;
    platform::log::Level level;
    std::string record;  // "{}" is the sandbox id, then the shim address
  };
  const auto sleepers = [this](std::size_t n) { return [this, n] { return clock_.sleepers() >= n; }; };
  // The second call is the silent row's, after the "error status" one. A sleeper is awaited as
  // well, because a bound that starts after the clock has moved would not run out.
  const auto shim_calls = [this](std::size_t n) {
    return [this, n] { return shim_.calls().size() >= n && clock_.sleepers() >= 1; };
  };
  const Case cases[] = {
      {"no address", "", nullptr, 0s, platform::log::Level::Info,
       "remove_container: no shim address for sandbox {0}; skipping guest reclaim for c (VM teardown is the "
       "backstop)"},
      {"refused", "register default", nullptr, 0s, platform::log::Level::Warn,
       "remove_container: connect shim for c: ttrpc connect unix://"},
      {"connect timeout", "unix://" + (dir_ / "held.sock").string(), sleepers(2), 2s, platform::log::Level::Warn,
       "remove_container: connect shim for c: ttrpc connect {1}: timed out"},
      {"error status", shim_.address(), nullptr, 0s, platform::log::Level::Warn,
       "remove_container: guest reclaim failed for c: "},
      {"silent past 35 s", shim_.address(), shim_calls(2), 35s, platform::log::Level::Warn,
       "remove_container: guest reclaim failed for c: "},
      {"success", shim_.address(), nullptr, 0s, platform::log::Level::Info,
       "remove_container: guest resources reclaimed for c"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sandbox = fmt::format("sandbox-{:02}-0123456789", ++round);
    if (c.address == "register default") {
      fixture_.register_sandbox(sandbox);
    } else if (!c.address.empty()) {
      fixture_.register_sandbox(sandbox, std::nullopt, c.address);
    }
    // A copy that shares its state with the proxy. A removal uses up the record for c, so each row
    // inserts it again.
    auto records = fixture_.members().kelvo_containers;
    records.insert("c", sandbox);
    LogCapture capture("info");
    auto removed = remove("c");
    if (c.ready) {
      wait_until(c.ready);
      // Stops 1 ms short of the bound (1999 ms of 2 s, 34999 ms of 35 s), checks that no answer
      // came, then takes the last step.
      clock_.advance(c.advance - 1ms);
      EXPECT_EQ(removed.wait_for(200ms), std::future_status::timeout) << "answered before the bound";
      clock_.advance(1ms);
    }
    EXPECT_TRUE(removed.get().ok());
    const auto lines = reclaim_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_THAT(lines[0].message, ::testing::StartsWith(fmt::format(fmt::runtime(c.record), sandbox, c.address)));
  }

  const auto calls = shim_.calls();
  // Only the last three rows reach the shim: the first has no address, the second is refused and
  // the third is held.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call["method"], "RemoveContainer");
    EXPECT_EQ(call["request"], json({{"container_id", "c"}}));
    // 35 s in nanoseconds: the shim is told the same bound that the silent row waits out.
    EXPECT_EQ(call["timeout_ns"], 35000000000);
    EXPECT_EQ(call["metadata"], json::array());
  }

  // The record went with the first removal: a second one sends nothing.
  LogCapture capture("info");
  EXPECT_TRUE(remove("c").get().ok());
  EXPECT_TRUE(reclaim_lines(capture).empty());
  EXPECT_EQ(shim_.calls().size(), 3u);
}

}  // namespace
}  // namespace kelvo::cri_proxy::forward
