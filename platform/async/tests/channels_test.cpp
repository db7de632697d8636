#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/watch.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using testing::drain;

TEST(Watch, ReceiverSeesTheLatestValueAndTheClose) {
  asio::io_context io;
  auto [tx, rx] = watch_channel(0);
  std::vector<int> seen;
  std::optional<bool> last_changed;
  spawn(io.get_executor(), CancellationToken(), "watcher", [&, rx = rx]() mutable -> Awaitable<void> {
    for (;;) {
      const bool changed = co_await rx.changed();
      if (!changed) break;
      seen.push_back(rx.borrow());
    }
    last_changed = false;
  });
  drain(io);
  tx.send(1);
  tx.send(2);  // coalesces with 1: the watcher only sees the latest
  drain(io);
  tx.send(3);
  drain(io);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_FALSE(last_changed);
  { auto gone = std::move(tx); }
  drain(io);
  EXPECT_EQ(last_changed, false);
  EXPECT_EQ(rx.borrow(), 3);
}

TEST(Oneshot, DeliversTheValueOrTheSendersDeparture) {
  asio::io_context io;
  {
    auto [tx, rx] = oneshot<std::string>();
    std::move(tx).send("ready");
    EXPECT_EQ(testing::run(io, rx.receive()), "ready");
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    std::optional<std::optional<std::string>> got;
    spawn(io.get_executor(), CancellationToken(), "receiver", [&, rx = std::move(rx)]() mutable -> Awaitable<void> {
      got = co_await rx.receive();
    });
    drain(io);
    EXPECT_FALSE(got.has_value());
    { auto gone = std::move(tx); }
    drain(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
  }
}

TEST(Oneshot, ConfirmedSendHandsBackWhatTheReceiverNeverTook) {
  asio::io_context io;
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_EQ(std::move(tx).send_and_confirm("taken"), std::nullopt); });
    EXPECT_EQ(testing::run(io, rx.receive()), "taken");
    sender.join();
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    std::optional<std::string> returned;
    std::thread sender([&, tx = std::move(tx)]() mutable { returned = std::move(tx).send_and_confirm("unwanted"); });
    { auto gone = std::move(rx); }
    sender.join();
    EXPECT_EQ(returned, "unwanted");
  }
}

TEST(BoundedChannel, SendWaitsForRoomAndValuesKeepTheirOrder) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(2);
  int sent = 0;
  spawn(io.get_executor(), CancellationToken(), "sender", [&, tx = tx]() mutable -> Awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      co_await tx.send(i);
      sent = i + 1;
    }
  });
  drain(io);
  EXPECT_EQ(sent, 2);  // full
  EXPECT_EQ(tx.try_send(99), TrySendResult::Full);

  std::vector<int> received;
  { auto gone = std::move(tx); }  // the spawned copy keeps the channel open
  testing::run(io, [&]() -> Awaitable<void> {
    while (auto value = co_await rx.receive()) received.push_back(*value);
  }());
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(BoundedChannel, TryReceiveTakesWhatIsQueuedInOrderWithoutWaitingAndMakesRoom) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  ASSERT_EQ(tx.try_send(2), TrySendResult::Sent);
  std::optional<bool> blocked_send;
  spawn(io.get_executor(), CancellationToken(), "sender",
        [&, tx = tx]() mutable -> Awaitable<void> { blocked_send = co_await tx.send(3); });
  drain(io);
  EXPECT_FALSE(blocked_send.has_value());
  EXPECT_EQ(rx.try_receive(), 1);
  drain(io);
  EXPECT_EQ(blocked_send, true);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(BoundedChannel, ClosedReceiverFailsSendsAndReleasesBlockedSenders) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), TrySendResult::Sent);
  std::optional<bool> blocked_send;
  spawn(io.get_executor(), CancellationToken(), "sender", [&, tx = tx]() mutable -> Awaitable<void> {
    blocked_send = co_await tx.send(2);
  });
  drain(io);
  EXPECT_FALSE(blocked_send.has_value());
  rx.close();
  drain(io);
  EXPECT_EQ(blocked_send, false);
  EXPECT_EQ(tx.try_send(3), TrySendResult::Closed);
  // What was queued before the close can still be read.
  EXPECT_EQ(testing::run(io, rx.receive()), 1);
}

// Destroying an io_context destroys the tasks still queued on it. Here the
// one holding the last sender goes while the receiver's task waits: its wake
// then destroys the receiver's task inline, and that task's receiver closes
// the channel, taking the channel's lock. The wake must follow the unlock.
TEST(BoundedChannel, AnIoContextDestroyedWhileTheReceiverWaitsDoesNotHang) {
  auto io = std::make_unique<asio::io_context>();
  auto [tx, rx] = bounded_channel<int>(1);
  bool receiving = false;
  spawn(io->get_executor(), CancellationToken(), "receiver", [&, rx = std::move(rx)]() mutable -> Awaitable<void> {
    receiving = true;
    co_await rx.receive();
  });
  drain(*io);
  ASSERT_TRUE(receiving);
  spawn(io->get_executor(), CancellationToken(), "sender", [tx = std::move(tx)]() -> Awaitable<void> { co_return; });
  io.reset();
}

}  // namespace
}  // namespace kelvo::platform::async
