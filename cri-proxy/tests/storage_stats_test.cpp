#include "build_paths.hpp"
#include "cri-proxy/storage_stats.hpp"

#include <signal.h>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/guest_agent/testing/agent_process.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::cri_proxy::storage_stats {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Awaitable;
using platform::testing::LogCapture;

constexpr std::string_view kStatsTarget = "kelvo_sandbox_cri_proxy::storage_stats";

// Takes the messages of the collector's target whatever their level. Sorting makes the result
// independent of the order in which exchanges end.
std::vector<std::string> warnings(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) {
    if (line.target == kStatsTarget) lines.push_back(line.message);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

SandboxReport report(std::string sandbox, std::vector<std::string> asked,
                     std::vector<std::pair<std::string, StorageFigures>> entries) {
  return SandboxReport{std::move(sandbox), std::move(asked), std::move(entries)};
}

TEST(StorageStatsMergeTest, KeepsOnlyThePassContainersAndTheAnswersOfTheirOwnShims) {
  LogCapture capture("trace");
  StorageStatsCache cache;
  process_sandbox_stats(
      cache, {"old", "kept", "gone"},
      {report("sandbox-a-0123456", {"old", "kept", "gone"}, {{"old", {1, 1}}, {"kept", {2, 2}}, {"gone", {3, 3}}})});
  cache.begin_pass();
  // "old" is evicted yet still named in the second pass, as it would be in a snapshot taken before
  // the removal.
  cache.evict("old");
  process_sandbox_stats(
      cache, {"old", "kept", "c1", "c2"},
      {report("sandbox-a-0123456", {"old", "c1"},
              // A removed container reported after its eviction, a repeated id, another sandbox's container.
              {{"old", {9, 9}}, {"c1", {10, 1}}, {"c1", {11, 2}}, {"c2", {99, 99}}}),
       report("sandbox-b-0123456", {"c2"}, {{"c2", {20, 3}}})});

  EXPECT_EQ(cache.find("old"), std::nullopt);
  EXPECT_EQ(cache.find("kept"), (StorageFigures{2, 2})) << "a container whose shim said nothing keeps its figures";
  EXPECT_EQ(cache.find("gone"), std::nullopt) << "a container that left the records is pruned";
  EXPECT_EQ(cache.find("c1"), (StorageFigures{11, 2}));
  EXPECT_EQ(cache.find("c2"), (StorageFigures{20, 3}));
  // Only the foreign c2 entry is reported. The evicted "old" is dropped without a word, and the
  // log cuts the sandbox id to its first 12 characters.
  EXPECT_EQ(
      warnings(capture),
      std::vector<std::string>{"storage_stats: sandbox=sandbox-a-01 returned unexpected container_id; dropping entry"});

  // The eviction list lasts one pass: the next one stores the id again.
  cache.begin_pass();
  process_sandbox_stats(cache, {"old"}, {report("sandbox-a-0123456", {"old"}, {{"old", {5, 5}}})});
  EXPECT_EQ(cache.find("old"), (StorageFigures{5, 5}));
  process_sandbox_stats(cache, {}, {});
  EXPECT_EQ(cache.find("old"), std::nullopt) << "an empty pass empties the cache";
}

// A connector that holds every connection attempt until the clock gives up on it.
class HoldingConnector final : public SocketConnector {
 public:
  // SocketConnector
  Awaitable<platform::Result<platform::ttrpc::Socket>> connect(const ShimSocketAddress& address) override {
    ++attempts;
    if (address.family() == AF_UNIX && !hold) co_return co_await system_connector().connect(address);
    // Far longer than the limits under test, so the caller's own limit ends the wait, not this
    // sleep.
    co_await clock->sleep(24h);
    co_return std::unexpected(platform::Error("held"));
  }

  platform::async::ManualClock* clock = nullptr;
  bool hold = true;
  std::atomic<int> attempts{0};
};

class StorageStatsTest : public ::testing::Test {
 protected:
  // A shim stand-in on its own socket, serving one or more sandboxes.
  struct Shim {
    std::string address;
    std::filesystem::path record;
    platform::process::Child process;

    std::vector<json> records() const { return fakes::guest_agent::testing::read_records(record); }
    // The record file holds other lines too, such as those for accepted connections; a call is a
    // line with a "method".
    std::vector<json> calls() const {
      std::vector<json> calls;
      for (auto& line : records()) {
        if (line.contains("method")) calls.push_back(line);
      }
      return calls;
    }
  };

  ~StorageStatsTest() override {
    // The destructor's body runs while io_ is still alive, which wait needs. Killing alone would
    // leave the child unreaped.
    for (auto& shim : shims_) {
      (void)shim->process.kill(SIGKILL);
      (void)platform::testing::run(io_, shim->process.wait());
    }
  }

  Shim& start_shim(std::string_view name, const std::string& script) {
    const auto dir = tree_.paths().root() / "shims";
    std::filesystem::create_directories(dir);
    const std::string socket = (dir / name).native() + ".sock";
    std::vector<std::string> argv{build_paths::kFakeShimProxyExecutable, "--socket", socket, "--record", socket + ".record"};
    if (!script.empty()) {
      tree_.holds(fmt::format("/shims/{}.json", name), script);
      argv.insert(argv.end(), {"--script", (dir / name).native() + ".json"});
    }
    // Held by pointer, so the reference returned stays valid when a later shim makes the vector
    // grow.
    shims_.push_back(
        std::make_unique<Shim>(Shim{"unix://" + socket, socket + ".record",
                                    platform::testing::spawn_ready(io_, platform::process::Command(std::move(argv)))}));
    return *shims_.back();
  }

  // Registers `sandbox` at `shim` and records its containers.
  void sandbox(const std::string& id, const Shim& shim, const std::vector<std::string>& containers) {
    // The file must be written first, because registering reads the address from it. The shim's
    // socket has to exist by then too, or the sandbox is refused.
    tree_.holds(fmt::format("/run/kelvo-sandbox/{}/address", id), shim.address);
    ASSERT_TRUE(platform::testing::run(io_, map_.register_sandbox(id, std::nullopt)));
    for (const auto& container : containers) records_.insert(container, id);
  }

  Inputs inputs() const { return Inputs(map_, records_, cache_); }

  // Runs one pass against real stand-ins; the manual clock does not move.
  void collect_now() { platform::testing::run(io_, collect(inputs(), Environment(clock_))); }

  // Runs the io_context until `done` holds, with real time for the stand-ins.
  template <class Done>
  void run_until(Done done) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the condition never held";
      // An io_context that ran out of work stays stopped until it is restarted. The short run
      // below lets the condition be checked again soon.
      io_.restart();
      io_.run_one_for(5ms);
    }
  }

  boost::asio::io_context io_;
  platform::testing::HostTree tree_;
  platform::async::ManualClock clock_;
  SandboxMap map_{tree_.paths()};
  KelvoContainers records_;
  StorageStatsCache cache_;
  LogCapture capture_{"trace"};
  std::vector<std::unique_ptr<Shim>> shims_;
};

// 64 equal characters, which the logs shorten to twelve: aaaaaaaaaaaa.
const std::string kSandboxA = std::string(64, 'a');
const std::string kSandboxB = "sandbox-bbbbbbbbbbbb";

TEST_F(StorageStatsTest, AsksEachShimForItsOwnContainersAndMergesTheAnswers) {
  // Shim a also answers for b1, which belongs to sandbox b, and says nothing of a3: the first is
  // refused, the second gets no figures.
  auto& shim_a = start_shim("a", R"({"GetStorageStats": {"reply": {"stats": [
      {"container_id": "a1", "used_bytes": 4096, "inodes_used": 12},
      {"container_id": "b1", "used_bytes": 1, "inodes_used": 1},
      {"container_id": "a2", "used_bytes": 8192, "inodes_used": 7}]}}})");
  auto& shim_b = start_shim("b", R"({"GetStorageStats": {"reply": {"stats": [
      {"container_id": "b1", "used_bytes": 100, "inodes_used": 3}]}}})");
  sandbox(kSandboxA, shim_a, {"a1", "a2", "a3"});
  sandbox(kSandboxB, shim_b, {"b1"});
  // The map has no address for this sandbox. The pass skips it, and the single warning expected
  // below shows that it does so silently.
  records_.insert("unknown-sandbox-container", "sandbox-not-in-the-map");

  collect_now();

  std::vector<std::string> asked_a;
  // The request is expected to list the ids in the order the records give them, so the expected
  // list is built from the same source.
  for (const auto& [container, sandbox] : records_.entries()) {
    if (sandbox == kSandboxA) asked_a.push_back(container);
  }
  const auto calls_a = shim_a.calls();
  ASSERT_EQ(calls_a.size(), 1u);
  EXPECT_EQ(calls_a[0]["method"], "GetStorageStats");
  EXPECT_EQ(calls_a[0]["request"]["container_ids"], json(asked_a));
  EXPECT_EQ(calls_a[0]["metadata"], json::array());
  EXPECT_EQ(calls_a[0]["timeout_ns"], 5000000000);
  ASSERT_EQ(shim_b.calls().size(), 1u);
  EXPECT_EQ(shim_b.calls()[0]["request"]["container_ids"], json({"b1"}));

  EXPECT_EQ(cache_.find("a1"), (StorageFigures{4096, 12}));
  EXPECT_EQ(cache_.find("a2"), (StorageFigures{8192, 7}));
  EXPECT_EQ(cache_.find("a3"), std::nullopt);
  EXPECT_EQ(cache_.find("b1"), (StorageFigures{100, 3})) << "sandbox a's figures for b1 were not refused";
  EXPECT_EQ(
      warnings(capture_),
      std::vector<std::string>{"storage_stats: sandbox=aaaaaaaaaaaa returned unexpected container_id; dropping entry"});

  // Without any container left, a pass asks nobody and empties the cache.
  for (const auto& [container, sandbox] : records_.entries()) records_.erase(container);
  collect_now();
  EXPECT_EQ(shim_a.calls().size(), 1u);
  EXPECT_EQ(cache_.find("a1"), std::nullopt);
  EXPECT_EQ(cache_.find("b1"), std::nullopt);
}

TEST_F(StorageStatsTest, NeverHasMoreThanEightExchangesAtOnce) {
  // One shim serves all twenty sandboxes, so its record sees their connections together; the 200
  // ms delay keeps them open long enough to overlap.
  auto& shim = start_shim("slow", R"({"GetStorageStats": {"delay_ms": 200}})");
  for (int i = 0; i < 20; ++i) sandbox(fmt::format("sandbox-{:02}-0123456789", i), shim, {fmt::format("c{}", i)});

  collect_now();

  std::size_t accepted = 0;
  std::size_t most_open = 0;
  for (const auto& line : shim.records()) {
    if (!line.contains("accept")) continue;
    ++accepted;
    most_open = std::max(most_open, line["open"].get<std::size_t>());
  }
  EXPECT_EQ(accepted, 20u);
  // Equality, not an upper bound: the pass must also use the eight slots it has.
  EXPECT_EQ(most_open, 8u);
  EXPECT_EQ(shim.calls().size(), 20u);
}

TEST_F(StorageStatsTest, ASilentShimCostsOnlyItsOwnFigures) {
  auto& silent = start_shim("silent", R"({"GetStorageStats": {"do": "hang"}})");
  auto& live =
      start_shim("live", R"({"GetStorageStats": {"reply": {"stats": [{"container_id": "b1", "used_bytes": 5}]}}})");
  sandbox(kSandboxA, silent, {"a1"});
  sandbox(kSandboxB, live, {"b1"});

  auto pass = boost::asio::co_spawn(io_, collect(inputs(), Environment(clock_)), boost::asio::use_future);
  // Both calls have arrived and the live exchange's timers are gone, so the advance below can end
  // only the silent one.
  run_until([&] { return silent.calls().size() == 1 && live.calls().size() == 1 && clock_.sleepers() == 2; });
  // Only the silent exchange is left: its 10 s bound and its call's 5 s limit.
  clock_.advance(5s);
  run_until([&] { return pass.wait_for(0s) == std::future_status::ready; });

  EXPECT_EQ(cache_.find("b1"), (StorageFigures{5, 0}));
  EXPECT_EQ(warnings(capture_),
            std::vector<std::string>{"storage_stats: sandbox=aaaaaaaaaaaa err=GetStorageStats: rpc status: code: "
                                     "DEADLINE_EXCEEDED message: \"call timed out after 5s\""});
}

TEST_F(StorageStatsTest, BoundsEachExchange) {
  struct Case {
    std::string name;
    bool hold_connect;
    platform::async::Duration call_timeout;
    // Once the clock has this many sleepers and the shim this many calls, it moves by `advance`.
    std::size_t sleepers;
    std::size_t calls;
    platform::async::Duration advance;
    std::string error;  // after "storage_stats: sandbox=aaaaaaaaaaaa err="
  };
  // In the first case the three sleepers are the 10 s exchange bound, the 2 s connect bound and
  // the connector's 24 h sleep. In the second they are the 10 s bound and the 20 s call limit. The
  // last needs no time to pass, so it waits for no sleeper and leaves the clock alone.
  const Case cases[] = {
      {"connection not up in 2 s", true, kCallTimeout, 3, 0, 2s, "ttrpc connect {}: timed out"},
      // A call allowed longer than the exchange: the exchange's own bound ends it.
      {"exchange over 10 s", false, 20s, 2, 1, 10s, "timed out after 10s"},
      {"undecodable reply", false, kCallTimeout, 0, 0, 0s, "GetStorageStats: ttrpc err: Unpack get error "},
  };
  // The scripted answers are used up in turn: the first case never reaches the shim, the second
  // gets the hang and the third the garbled reply. Reordering the cases would mismatch them.
  auto& shim = start_shim("silent", R"({"GetStorageStats": [{"do": "hang"}, {"do": "garble"}]})");
  sandbox(kSandboxA, shim, {"a1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture("trace");
    HoldingConnector connector;
    connector.clock = &clock_;
    connector.hold = c.hold_connect;
    auto pass = boost::asio::co_spawn(io_, collect(inputs(), Environment(clock_, connector, c.call_timeout)),
                                      boost::asio::use_future);
    if (c.advance > 0s) {
      run_until([&] { return clock_.sleepers() >= c.sleepers && shim.calls().size() >= c.calls; });
      clock_.advance(c.advance);
    }
    run_until([&] { return pass.wait_for(0s) == std::future_status::ready; });
    const auto logged = warnings(capture);
    ASSERT_EQ(logged.size(), 1u);
    // An error text with {} gets the shim's address there; fmt ignores the argument in the others.
    // Only the start is compared, as more detail may follow.
    const std::string expected =
        "storage_stats: sandbox=aaaaaaaaaaaa err=" + fmt::format(fmt::runtime(c.error), shim.address);
    EXPECT_TRUE(logged[0].starts_with(expected)) << logged[0];
  }
}

TEST_F(StorageStatsTest, AContainerEvictedDuringAPassStaysOut) {
  // The 300 ms delay leaves room to evict between the call's arrival and its reply.
  auto& shim = start_shim("held", R"({"GetStorageStats": {"delay_ms": 300, "reply": {"stats": [
      {"container_id": "removed", "used_bytes": 1}, {"container_id": "kept", "used_bytes": 2}]}}})");
  sandbox(kSandboxA, shim, {"removed", "kept"});

  auto pass = boost::asio::co_spawn(io_, collect(inputs(), Environment(clock_)), boost::asio::use_future);
  run_until([&] { return shim.calls().size() == 1; });
  // RemoveContainer meanwhile: out of the records, then out of the cache.
  records_.erase("removed");
  cache_.evict("removed");
  run_until([&] { return pass.wait_for(0s) == std::future_status::ready; });

  EXPECT_EQ(cache_.find("removed"), std::nullopt);
  EXPECT_EQ(cache_.find("kept"), (StorageFigures{2, 0}));
}

class StorageStatsTaskTest : public StorageStatsTest {
 protected:
  StorageStatsTaskTest() {
    connector_.clock = &clock_;
    // An empty file is enough to register the sandbox, and the connector holds each connect, so no
    // shim has to run.
    tree_.holds("/shims/none.sock", "");
    tree_.holds("/run/kelvo-sandbox/" + kSandboxA + "/address", "unix://" + tree_.paths()("/shims/none.sock").native());
    EXPECT_TRUE(platform::testing::run(io_, map_.register_sandbox(kSandboxA, std::nullopt)));
    records_.insert("a1", kSandboxA);
  }

  // Lets every ready handler run.
  void settle() {
    for (int i = 0; i < 3; ++i) platform::testing::drain(io_);
  }

  HoldingConnector connector_;
  platform::async::CancellationToken token_;
};

TEST_F(StorageStatsTaskTest, ALongPassIsFollowedAtOnceAndTheNextOneAPeriodLater) {
  auto task = platform::async::spawn(io_.get_executor(), token_, "storage stats",
                                     run(inputs(), token_, Environment(clock_, connector_)));
  settle();
  EXPECT_EQ(connector_.attempts, 1) << "the first pass starts at once";
  // The pass is held 45 s: its connect gives up at 2 s, but the clock has moved on.
  clock_.advance(45s);
  settle();
  EXPECT_EQ(connector_.attempts, 2) << "the late tick is taken at once";
  // Lets the second pass end at 47 s, its connect having reached the 2 s limit.
  clock_.advance(2s);
  settle();
  // Brings the clock to 74.999 s. Ticks kept at multiples of 30 s would have started a pass at 60
  // s already; the next is due at 45 + 30 = 75 s.
  clock_.advance(30s - 2s - 1ms);
  settle();
  EXPECT_EQ(connector_.attempts, 2);
  clock_.advance(1ms);
  settle();
  EXPECT_EQ(connector_.attempts, 3) << "the grid restarted at the late tick";
  clock_.advance(2s);
  settle();
  // 77 + 28 = 105 s, one period after the pass at 75 s.
  clock_.advance(28s);
  settle();
  EXPECT_EQ(connector_.attempts, 4);
  token_.cancel();
  clock_.advance(2s);
  settle();
  EXPECT_TRUE(task.finished());
}

TEST_F(StorageStatsTaskTest, CancellingDuringAPassEndsTheTaskAfterIt) {
  auto task = platform::async::spawn(io_.get_executor(), token_, "storage stats",
                                     run(inputs(), token_, Environment(clock_, connector_)));
  settle();
  ASSERT_EQ(connector_.attempts, 1);
  token_.cancel();
  settle();
  // Cancelling does not stop a pass under way: this one still waits for its connect limit.
  EXPECT_FALSE(task.finished()) << "the pass was cut short";
  clock_.advance(2s);
  settle();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(warnings(capture_).size(), 1u) << "the pass ran to its end";
  // Two whole periods go by without another attempt, so the task really has stopped.
  clock_.advance(60s);
  settle();
  EXPECT_EQ(connector_.attempts, 1);
}

}  // namespace
}  // namespace kelvo::cri_proxy::storage_stats
