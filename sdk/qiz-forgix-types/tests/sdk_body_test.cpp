/*
 * Checks how a body is read, cloned, taken, wrapped and collected, using hand-written streams
 * whose answers are known in advance. The table test turns a string of one-letter operations into
 * a trace, so the order of polls and clones is visible in one line. Streams share a poll counter
 * with the test, which shows when a body answers without asking its stream. The last test runs
 * collection as a coroutine on an io_context and wakes it by hand. Buffer sharing is proved by
 * comparing data pointers, not contents.
 */
#include "sdk/qiz-forgix-types/sdk_body.hpp"

#include <deque>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"

namespace qiz::forgix::types {
namespace {

using kelvo::platform::bytes::Bytes;

// A stand-in stream that answers from a script and counts its polls.
class ScriptedStream final : public BodyStream {
 public:
  // The counter is shared because the stream itself moves into the body, out of the test's reach.
  ScriptedStream(std::deque<Poll<Frame>> script, std::shared_ptr<int> polls)
      : script_(std::move(script)), polls_(std::move(polls)) {}

  Poll<Frame> poll_frame(const Waker&) override {
    // Polls past the end of the script count too, so a body that keeps asking after the end shows
    // up in the number.
    ++*polls_;
    if (script_.empty()) return EndOfStream{};
    Poll<Frame> next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

 private:
  std::deque<Poll<Frame>> script_;
  std::shared_ptr<int> polls_;
};

Frame data(std::string_view text) { return Frame{Bytes::copy_from(text)}; }
Frame trailers() { return Frame{Trailers{{"x-checksum", "c1"}}}; }

// Only the first trailer's value is rendered, so a trailers frame given to this helper must not be
// empty.
std::string render(Poll<Frame> poll) {
  if (poll.is_pending()) return "pending";
  if (poll.is_end()) return "end";
  if (const BoxError* error = poll.error()) return "error:" + (*error)->display();
  if (auto* bytes = std::get_if<Bytes>(&poll.item()->kind)) return "data:" + bytes->to_string();
  return "trailers:" + std::get<Trailers>(poll.item()->kind).front().value;
}

std::string render(Poll<Bytes> poll) {
  if (Bytes* bytes = poll.item()) return "data:" + bytes->to_string();
  if (poll.is_pending()) return "pending";
  if (poll.is_end()) return "end";
  // Reaching this line means the poll is neither an item, pending nor the end, so an error must be
  // present to dereference.
  return "error:" + (*poll.error())->display();
}

// Runs `ops` on the body: d poll_data, f poll_frame, c continue with a
// clone, t take the body out, ? debug form, n the inner stream's polls.
std::string run(SdkBody body, std::string_view ops, const std::shared_ptr<int>& polls) {
  std::string out;
  const Waker waker = [] {};
  for (char op : ops) {
    if (op == ' ') continue;
    if (!out.empty()) out += ' ';
    switch (op) {
      case 'd': out += render(body.poll_data(waker)); break;
      case 'f': out += render(body.poll_frame(waker)); break;
      // The body taken out is dropped at once; later operations act on what is left behind.
      case 't': (void)body.take(); out += "taken"; break;
      case '?': out += debug_text(body); break;
      case 'n': out += "polls=" + std::to_string(*polls); break;
      case 'c': {
        auto clone = body.try_clone();
        out += clone ? "cloned" : "no-clone";
        // Later operations read the clone, not the original. Without a clone the run goes on with
        // the same body.
        if (clone) body = std::move(*clone);
        break;
      }
    }
  }
  return out;
}

TEST(ForgixSdkBody, ReadsClonesAndMisuse) {
  enum class Make { Bytes, Stream, RetryableStream };
  // The bytes member is used only by the Bytes kind and the script only by the two stream kinds.
  struct Case {
    Make make;
    std::string_view bytes;
    std::deque<std::string_view> script;  // p pending, e end, t trailers, x data
    std::string_view ops;
    std::string_view trace;
  };
  // With chunks a, b and trailers, the third data read meets the trailers, keeps them and reports
  // the end. The fourth answers from that state, so the count stays at 3. A clone made at that
  // point also says "end" and then hands out the trailers, whereas a clone of a fully read bytes
  // body starts again with "data:abc". A stream that gives data after its end produces an error,
  // and so does polling a taken body.
  const Case cases[] = {
      {Make::Bytes, "", {}, "? d f c", "SdkBody { inner: Once(Some(b\"\")), retryable: true } end end cloned"},
      {Make::Bytes, "abc", {}, "d d c d", "data:abc end cloned data:abc"},
      {Make::Stream, "", {}, "? c", "SdkBody { inner: BoxBody, retryable: false } no-clone"},
      {Make::Stream, "", {"a", "b", "t"}, "f f f f", "data:a data:b trailers:c1 end"},
      {Make::Stream, "", {"a", "b", "t"}, "d d d n d n", "data:a data:b end polls=3 end polls=3"},
      {Make::RetryableStream, "", {"a", "t"}, "d d c d f", "data:a end cloned end trailers:c1"},
      {Make::Stream, "", {"p", "a"}, "d d", "pending data:a"},
      {Make::Stream, "", {"e", "a"}, "f", "error:Trailers polled while body still has data"},
      {Make::Bytes, "abc", {}, "t d ?", "taken error:A `Taken` body should never be polled SdkBody { inner: Taken, retryable: true }"},
  };
  for (const auto& c : cases) {
    auto polls = std::make_shared<int>(0);
    // Each call builds a fresh stream from the script, so a rebuilt body starts at the first step,
    // while all the streams add to one counter.
    auto stream = [&c, polls] {
      std::deque<Poll<Frame>> script;
      for (std::string_view step : c.script) {
        if (step == "p") script.emplace_back(Pending{});
        else if (step == "e") script.emplace_back(EndOfStream{});
        else if (step == "t") script.emplace_back(trailers());
        else script.emplace_back(data(step));
      }
      return std::make_unique<ScriptedStream>(std::move(script), polls);
    };
    // A plain stream body gets one finished stream; a retryable one gets the factory itself, which
    // is what lets it be rebuilt.
    SdkBody body = c.make == Make::Bytes    ? SdkBody::from_bytes(Bytes::copy_from(c.bytes))
                   : c.make == Make::Stream ? SdkBody::from_stream(stream())
                                            : SdkBody::retryable(stream);
    EXPECT_EQ(run(std::move(body), c.ops, polls), c.trace) << c.ops;
  }
}

TEST(ForgixSdkBody, CloneKeepsItsOwnCopyOfBufferedTrailers) {
  auto polls = std::make_shared<int>(0);
  SdkBody body = SdkBody::retryable([polls] {
    return std::make_unique<ScriptedStream>(std::deque<Poll<Frame>>{data("a"), trailers()}, polls);
  });
  const Waker waker = [] {};
  EXPECT_EQ(render(body.poll_data(waker)), "data:a");
  // This read runs into the trailers frame, which the body must hold back for a later frame read.
  EXPECT_EQ(render(body.poll_data(waker)), "end");
  auto clone = body.try_clone();
  ASSERT_TRUE(clone);
  // The original gives up its trailers first; the clone must still have its own.
  EXPECT_EQ(render(body.poll_frame(waker)), "trailers:c1");
  EXPECT_EQ(render(clone->poll_frame(waker)), "trailers:c1");
}

TEST(ForgixSdkBody, BytesCopiesCloneAndRebuildShareOneBuffer) {
  const Bytes source(std::string("payload"));
  SdkBody body = SdkBody::from_bytes(source);
  // Equal pointers show that the body refers to the source buffer and did not copy the seven
  // bytes.
  EXPECT_EQ(body.bytes()->data(), source.data());
  EXPECT_EQ(body.size_hint(), (SizeHint{7, 7}));
  // The clone is made before the original is read, and reading the original to its end must not
  // use up the clone.
  auto clone = body.try_clone();
  ASSERT_TRUE(clone);
  const Waker waker = [] {};
  EXPECT_EQ(body.poll_data(waker).item()->data(), source.data());
  EXPECT_TRUE(body.is_end_stream());
  EXPECT_EQ(clone->poll_data(waker).item()->data(), source.data());
}

TEST(ForgixSdkBody, WrappingKeepsTheBodyRetryableAndWrapsEveryRebuild) {
  // Reaches 2 after a single clone: one wrapping for the original body and one for the rebuilt
  // one. The closure holds a reference to it, so it must outlive both bodies.
  int wraps = 0;
  SdkBody wrapped = SdkBody::from_bytes(Bytes::from_static("abc")).map([&wraps](SdkBody inner) {
    ++wraps;
    return inner;
  });
  EXPECT_TRUE(wrapped.retryable());
  auto clone = wrapped.try_clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(wraps, 2);
  EXPECT_EQ(render(clone->poll_data([] {})), "data:abc");
}

}  // namespace
}  // namespace qiz::forgix::types

namespace qiz::forgix::types {
namespace {

// A stream that is not ready until `ready` is called, then gives its chunks.
class LateStream final : public BodyStream {
 public:
  LateStream(std::deque<std::string> chunks, std::function<void(Waker)> park)
      : chunks_(std::move(chunks)), park_(std::move(park)) {}

  Poll<Frame> poll_frame(const Waker& waker) override {
    // The first poll sets the flag, not the waker, so any second poll gives data. A collector that
    // polled again without waiting to be woken would therefore finish early and fail the test's
    // check for an unfinished result.
    if (!woken_) {
      woken_ = true;
      park_(waker);
      return Pending{};
    }
    if (chunks_.empty()) return EndOfStream{};
    Frame next{Bytes(std::move(chunks_.front()))};
    chunks_.pop_front();
    return next;
  }

 private:
  std::deque<std::string> chunks_;
  std::function<void(Waker)> park_;
  bool woken_ = false;
};

TEST(ForgixSdkBody, CollectWaitsForTheWakerAndJoinsChunksOnce) {
  boost::asio::io_context io;
  Waker parked;
  auto body = SdkBody::from_stream(
      std::make_unique<LateStream>(std::deque<std::string>{"ab", "cd"}, [&](Waker waker) { parked = std::move(waker); }));
  // Stays empty until the coroutine finishes, which separates "still waiting" from "failed".
  std::optional<std::expected<Bytes, BoxError>> collected;
  kelvo::platform::async::spawn(io.get_executor(), kelvo::platform::async::CancellationToken(), "collect",
                                [&, body = std::move(body)]() mutable -> kelvo::platform::Awaitable<void> {
                                  collected = co_await collect_body(std::move(body));
                                });
  kelvo::platform::testing::drain(io);
  EXPECT_FALSE(collected);
  ASSERT_TRUE(parked);
  // Waking only makes the coroutine runnable; the second drain is what carries it to the end.
  parked();
  kelvo::platform::testing::drain(io);
  ASSERT_TRUE(collected && *collected);
  EXPECT_EQ((*collected)->view(), "abcd");

  // A body of one chunk needs no joining, so the collected bytes must point at the original
  // buffer.
  const Bytes single(std::string("whole"));
  std::optional<std::expected<Bytes, BoxError>> one;
  kelvo::platform::async::spawn(io.get_executor(), kelvo::platform::async::CancellationToken(), "collect-one",
                                [&]() -> kelvo::platform::Awaitable<void> {
                                  one = co_await collect_body(SdkBody::from_bytes(single));
                                });
  kelvo::platform::testing::drain(io);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->data(), single.data());
}

}  // namespace
}  // namespace qiz::forgix::types
