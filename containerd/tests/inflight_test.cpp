#include "containerd/inflight.hpp"

#include <optional>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "containerd/image_digest.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::containerd::testing {
namespace {

namespace asio = boost::asio;
namespace async = platform::async;
using Table = containerd::Inflight<std::string, std::string>;
using Outcome = Table::Outcome;
using ChainTable = containerd::Inflight<ChainId, void>;

Outcome failure(std::string text) { return std::unexpected(platform::Error(std::move(text))); }

// An outcome as it reads, for comparisons: the value, or "error: " and the error's text.
std::optional<std::string> shown(const std::optional<Outcome>& outcome) {
  if (!outcome) return std::nullopt;
  return *outcome ? **outcome : "error: " + outcome->error().to_string();
}

// Lets the tasks already started on the (single-threaded) context take their next steps.
platform::Awaitable<void> let_others_run() {
  for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

class Inflight : public ::testing::Test {
 protected:
  // Starts a call of `table.run(key, ...)` whose operation counts itself in
  // `runs_` and waits for `gate` before it yields `outcome`.
  void start_call(Table& table, std::string key, std::optional<Outcome>& result,
                  const async::CancellationToken& token) {
    auto call = [this, &table, key = std::move(key), &result]() -> platform::Awaitable<void> {
      auto operation = [this]() -> platform::Awaitable<Outcome> {
        ++runs_;
        auto opened = co_await gate_->second.receive();
        co_return opened.value_or(failure("gate dropped"));
      };
      result = co_await table.run(key, std::move(operation));
    };
    async::spawn(io_.get_executor(), token, "inflight call", std::move(call));
  }

  void finish(platform::Awaitable<void> work) { platform::testing::run(io_, std::move(work)); }

  // No run of "key" is in progress any more: a new call runs the operation again.
  void expect_a_fresh_run(Table& table, const async::CancellationToken& token) {
    const int runs_before = runs_;
    gate_.emplace(async::oneshot<Outcome>());
    std::move(gate_->first).send(Outcome("fresh"));
    std::optional<Outcome> next;
    start_call(table, "key", next, token);
    finish(let_others_run());
    EXPECT_EQ(runs_, runs_before + 1);
    EXPECT_EQ(shown(next), "fresh");
  }

  asio::io_context io_;
  int runs_ = 0;
  // Receivers are not assignable: each round gets a gate of its own.
  std::optional<std::pair<async::OneshotSender<Outcome>, async::OneshotReceiver<Outcome>>> gate_{
      async::oneshot<Outcome>()};
};

TEST_F(Inflight, ConcurrentCallsWithOneKeyShareOneRun) {
  const Outcome outcomes[] = {Outcome("image:1"), failure("pull failed: 404")};
  for (const auto& outcome : outcomes) {
    runs_ = 0;
    gate_.emplace(async::oneshot<Outcome>());
    Table table;
    std::optional<Outcome> leader, waiter;
    const async::CancellationToken token;
    start_call(table, "key", leader, token);
    start_call(table, "key", waiter, token);
    finish(let_others_run());
    std::move(gate_->first).send(Outcome(outcome));
    finish(let_others_run());
    EXPECT_EQ(runs_, 1);
    EXPECT_EQ(shown(leader), shown(outcome));
    EXPECT_EQ(shown(waiter), shown(outcome));
    expect_a_fresh_run(table, token);
  }
}

TEST_F(Inflight, ACancelledLeaderDropsItsWaitersAndTheNextCallLeads) {
  Table table;
  std::optional<Outcome> leader, first_waiter, second_waiter;
  const async::CancellationToken leader_token;
  const async::CancellationToken waiters;
  start_call(table, "key", leader, leader_token);
  start_call(table, "key", first_waiter, waiters);
  start_call(table, "key", second_waiter, waiters);
  finish(let_others_run());
  leader_token.cancel();
  finish(let_others_run());
  EXPECT_FALSE(leader);
  EXPECT_EQ(shown(first_waiter), "error: inflight sender dropped");
  EXPECT_EQ(shown(second_waiter), shown(first_waiter));
  EXPECT_EQ(runs_, 1);
  expect_a_fresh_run(table, waiters);
}

TEST_F(Inflight, TheTableIsNotHeldWhileTheOperationRuns) {
  // The operation itself uses the table: a lock held across it would never be released.
  Table table;
  int inner_runs = 0;
  auto inner = [&]() -> platform::Awaitable<Outcome> {
    ++inner_runs;
    co_return Outcome("inner");
  };
  auto outer = [&]() -> platform::Awaitable<Outcome> {
    auto nested = co_await table.run("other", inner);
    co_return Outcome("outer+" + nested.value_or("?"));
  };
  EXPECT_EQ(platform::testing::run(io_, table.run("key", outer)), "outer+inner");
  EXPECT_EQ(inner_runs, 1);
  // Nothing is left behind: the next call under either key runs again.
  EXPECT_EQ(platform::testing::run(io_, table.run("other", inner)), "inner");
  EXPECT_EQ(inner_runs, 2);
}

TEST(InflightSlot, AWaiterGetsTheStoredOutcomeOrTheReasonThereIsNone) {
  using Slot = std::optional<Outcome>;
  struct Case {
    std::string name;
    std::optional<Slot> sent;  // what the runner stores, if anything, before it goes away
    std::string expected;      // as shown()
  };
  const Case cases[] = {
      {"stored, then the runner is gone", Slot(Outcome("image:1")), "image:1"},
      {"stored failure", Slot(failure("denied")), "error: denied"},
      {"gone without storing", std::nullopt, "error: inflight sender dropped"},
      {"woken on an empty slot", Slot(std::nullopt), "error: inflight operation completed without result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [sender, slot] = async::watch_channel<Slot>(std::nullopt);
    if (c.sent) sender.send(*c.sent);
    { auto gone = std::move(sender); }
    // The waiter subscribes only now, after the runner stored and left.
    EXPECT_EQ(shown(platform::testing::run(io, detail::await_inflight_slot<Outcome>(slot))), c.expected);
  }
}

// Runs, under `key`, an operation that says it started and then waits until
// `other` says so too.
void start_meeting(asio::io_context& io, ChainTable& table, ChainId key, async::OneshotSender<bool> started,
                   async::OneshotReceiver<bool> other, std::optional<ChainTable::Outcome>& result) {
  auto call = [&table, key = std::move(key), started = std::move(started), other = std::move(other),
               &result]() mutable -> platform::Awaitable<void> {
    auto operation = [&]() -> platform::Awaitable<ChainTable::Outcome> {
      std::move(started).send(true);
      co_await other.receive();
      co_return ChainTable::Outcome();
    };
    result = co_await table.run(key, std::move(operation));
  };
  async::spawn(io.get_executor(), async::CancellationToken(), "meeting", std::move(call));
}

TEST_F(Inflight, DifferentKeysRunAtTheSameTime) {
  // Each operation finishes only once the other has started: run one after
  // the other, they would never end. Equal hex with another algorithm is another key.
  ChainTable table;
  auto a_started = async::oneshot<bool>();
  auto b_started = async::oneshot<bool>();
  std::optional<ChainTable::Outcome> a_result, b_result;
  start_meeting(io_, table, ChainId("sha256", "ab"), std::move(a_started.first), std::move(b_started.second), a_result);
  start_meeting(io_, table, ChainId("sha512", "ab"), std::move(b_started.first), std::move(a_started.second), b_result);
  finish(let_others_run());
  ASSERT_TRUE(a_result && b_result);
  EXPECT_TRUE(*a_result);
  EXPECT_TRUE(*b_result);
}

}  // namespace
}  // namespace kelvo::containerd::testing
