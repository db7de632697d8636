#include "platform/ttrpc/stream_slot.hpp"

#include <deque>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::platform::ttrpc::detail {
namespace {

// The payload of the message try_pop_message() takes, if it takes one.
std::optional<std::string> pop_payload(StreamSlot& slot) {
  auto event = slot.try_pop_message();
  if (!event) return std::nullopt;
  return std::move(event->payload);
}

// Pushes and pops interleaved in uneven runs, so that the queue fills, drains
// and is taken from partway many times over: every refusal and every message
// is the one a plain FIFO of the same capacity would give.
TEST(StreamSlot, BehavesAsABoundedFifoWhilePushesAndPopsInterleave) {
  constexpr std::size_t kCapacity = 5;
  auto slot = std::make_shared<StreamSlot>(kCapacity);
  std::deque<std::string> model;
  int next = 0;
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < round % 7; ++i) {
      auto event = Inbound::message(std::to_string(next));
      const bool room = model.size() < kCapacity;
      ASSERT_EQ(slot->try_push(event), room) << "round " << round;
      if (!room) continue;
      model.push_back(std::to_string(next++));
    }
    for (int i = 0; i < round % 4 + 1; ++i) {
      auto popped = pop_payload(*slot);
      if (model.empty()) {
        ASSERT_FALSE(popped) << "round " << round;
        continue;
      }
      ASSERT_TRUE(popped) << "round " << round;
      ASSERT_EQ(*popped, model.front()) << "round " << round;
      model.pop_front();
    }
  }
}

// An end queued behind messages stays for pop(), after them.
TEST(StreamSlot, AnEndIsLeftBehindTheMessagesBeforeIt) {
  auto slot = std::make_shared<StreamSlot>(4);
  for (auto event : {Inbound::message("a"), Inbound::message("b"), Inbound::end()}) ASSERT_TRUE(slot->try_push(event));
  EXPECT_EQ(pop_payload(*slot), "a");
  EXPECT_EQ(pop_payload(*slot), "b");
  EXPECT_FALSE(pop_payload(*slot));
  auto message = Inbound::message("c");
  ASSERT_TRUE(slot->try_push(message));
  EXPECT_FALSE(pop_payload(*slot));
}

// Piped bytes are taken without waiting only by an owner that asks for them, in their place among the messages.
TEST(StreamSlot, PipedBytesAreTakenOnlyWhenAskedFor) {
  auto slot = std::make_shared<StreamSlot>(4);
  for (auto event : {Inbound::message("a"), Inbound::piped(5), Inbound::message("b")}) {
    ASSERT_TRUE(slot->try_push(event));
  }
  EXPECT_EQ(pop_payload(*slot), "a");
  EXPECT_FALSE(pop_payload(*slot));
  auto piped = slot->try_pop_message(true);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->kind, Inbound::Kind::Piped);
  EXPECT_EQ(piped->size, 5u);
  EXPECT_EQ(pop_payload(*slot), "b");
}

// Each push that waits for room has a second from its own start: one that
// got room in time leaves no deadline behind for the next to fail at.
TEST(StreamSlot, APushWaitsItsOwnSecondAfterAnEarlierWaitEnded) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  async::ManualClock clock;
  auto slot = std::make_shared<StreamSlot>(1);
  std::vector<bool> pushed;
  const auto push = [&](std::string message) {
    async::spawn(io.get_executor(), async::CancellationToken(), "push", [&, message]() -> Awaitable<void> {
      pushed.push_back(co_await slot->push(Inbound::message(message), clock));
    });
    platform::testing::drain(io);
  };
  const auto pop = [&] { return platform::testing::run(io, slot->pop()); };

  push("a");
  push("b");  // waits from 0s
  clock.advance(500ms);
  platform::testing::drain(io);
  ASSERT_EQ(pop()->payload, "a");
  platform::testing::drain(io);
  EXPECT_EQ(pushed, (std::vector<bool>{true, true}));
  push("c");             // waits from 0.5s
  clock.advance(600ms);  // past the first wait's deadline
  platform::testing::drain(io);
  EXPECT_EQ(pushed.size(), 2u);
  clock.advance(400ms);
  platform::testing::drain(io);
  EXPECT_EQ(pushed, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(pop()->payload, "b");
  auto failed = pop();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("stream buffer full"), std::string::npos) << failed.error().to_string();
}

}  // namespace
}  // namespace kelvo::platform::ttrpc::detail
