#include "platform/ttrpc/frame.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/frame_reader.hpp"
#include "platform/ttrpc/tests/raw_peer.hpp"

namespace kelvo::platform::ttrpc {
namespace {

namespace asio = boost::asio;
using platform::testing::run;

TEST(FrameHeader, IsBigEndianLengthAndStreamIdThenTypeAndFlags) {
  const auto bytes = encode_header({0x00010203, 0x0a0b0c0d, 3, 5});
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 10>{0x00, 0x01, 0x02, 0x03, 0x0a, 0x0b, 0x0c, 0x0d, 3, 5}));
  const FrameHeader header = decode_header(bytes);
  EXPECT_EQ(header.length, 0x00010203u);
  EXPECT_EQ(header.stream_id, 0x0a0b0c0du);
  EXPECT_EQ(header.type, 3);
  EXPECT_EQ(header.flags, 5);
}

class FrameIo : public ::testing::Test {
 protected:
  FrameIo() { asio::local::connect_pair(a_, b_); }

  asio::io_context io_;
  Socket a_{io_};
  Socket b_{io_};
};

TEST_F(FrameIo, PayloadOfExactlyTheLimitPasses) {
  FrameWriter writer;
  auto writing = [&]() -> Awaitable<void> {
    (void)co_await writer.send(1, MessageType::Data, 0, std::string(kMaxPayload, 'p'));
    writer.close();
    (void)co_await writer.run(a_);
  };
  asio::co_spawn(io_, writing, asio::detached);
  auto frame = run(io_, read_frame(b_));
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_FALSE(frame->oversized);
  EXPECT_EQ(frame->payload.size(), kMaxPayload);
}

TEST_F(FrameIo, OversizedPayloadIsSkippedAndTheNextFrameStillReads) {
  auto writing = [&]() -> Awaitable<void> {
    co_await testing::write_raw(a_, 1, MessageType::Request, 0, std::string(kMaxPayload + 1, 'x'));
    co_await testing::write_raw(a_, 3, MessageType::Request, 0, "next");
  };
  asio::co_spawn(io_, writing, asio::detached);
  auto big = run(io_, read_frame(b_));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->oversized);
  EXPECT_EQ(big->header.length, kMaxPayload + 1);
  EXPECT_TRUE(big->payload.empty());
  auto next = run(io_, read_frame(b_));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.stream_id, 3u);
  EXPECT_EQ(next->payload, "next");
}

// Frames sent back to back in one write, so that they straddle the reader's
// buffer at every kind of boundary: each comes out whole and in order.
TEST_F(FrameIo, ReaderSplitsFramesThatArriveTogether) {
  constexpr std::size_t kAhead = FrameReader::kReadAhead;
  const std::vector<std::size_t> sizes = {
      0, 1, kAhead - kHeaderSize, kAhead, kAhead + 1, 7, 3 * kAhead, kMaxPayload + 1, 5, 0, kMaxPayload};
  std::string wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto header = encode_header({static_cast<std::uint32_t>(sizes[i]), static_cast<std::uint32_t>(2 * i + 1),
                                       static_cast<std::uint8_t>(MessageType::Data), 0});
    wire.append(header.begin(), header.end());
    for (std::size_t j = 0; j < sizes[i]; ++j) wire += static_cast<char>('a' + (i + j) % 26);
  }
  auto writing = [&]() -> Awaitable<void> {
    co_await asio::async_write(a_, asio::buffer(wire), asio::use_awaitable);
    a_.close();
  };
  asio::co_spawn(io_, writing, asio::detached);

  FrameReader reader(b_);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto frame = run(io_, reader.next());
    ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().to_string();
    EXPECT_EQ(frame->header.stream_id, 2 * i + 1);
    EXPECT_EQ(frame->header.length, sizes[i]);
    if (sizes[i] > kMaxPayload) {
      EXPECT_TRUE(frame->oversized);
      EXPECT_TRUE(frame->payload.empty());
      continue;
    }
    ASSERT_EQ(frame->payload.size(), sizes[i]) << "frame " << i;
    for (std::size_t j = 0; j < sizes[i]; ++j) {
      if (frame->payload[j] != static_cast<char>('a' + (i + j) % 26)) {
        ADD_FAILURE() << "frame " << i << " differs at byte " << j;
        break;
      }
    }
  }
  auto ended = run(io_, reader.next());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), TtrpcError::Kind::Eof);
}

// Large payloads back to back, all in the socket before the first read: once
// the read-ahead has cut into one, each is read straight into its string with
// only the next frame's header beyond it, never into the buffer to be copied.
TEST_F(FrameIo, ReaderReadsOnlyTheNextHeaderBeyondALargePayload) {
  constexpr std::size_t kAhead = 64 * 1024;
  constexpr std::size_t kSize = 20 * 1024;
  constexpr std::uint32_t kFrames = 6;
  std::string wire;
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    const auto header = encode_header({kSize, 2 * i + 1, static_cast<std::uint8_t>(MessageType::Data), 0});
    wire.append(header.begin(), header.end());
    wire.append(kSize, static_cast<char>('a' + i));
  }
  asio::write(a_, asio::buffer(wire));

  // The first read takes three frames and the head of the fourth.
  FrameReader reader(b_, kAhead);
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto frame = run(io_, reader.next());
    ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().to_string();
    ASSERT_EQ(frame->payload, std::string(kSize, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(b_.available(), kSize + kHeaderSize + kSize);
  for (std::uint32_t i = 4; i < kFrames; ++i) {
    auto frame = run(io_, reader.next());
    ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().to_string();
    EXPECT_EQ(frame->payload, std::string(kSize, static_cast<char>('a' + i)));
  }
}

// A large frame that arrives on its own after another, as echoes and streams
// of large messages do: the reader waits for its header with no read ahead into
// its payload, which is then read straight into its string, not copied out of
// the buffer.
TEST_F(FrameIo, AfterALargePayloadTheNextHeaderIsReadAlone) {
  constexpr std::size_t kSize = 3 * FrameReader::kReadAhead;
  const auto frame_bytes = [&](std::uint32_t id, std::size_t size, char fill) {
    const auto header =
        encode_header({static_cast<std::uint32_t>(size), id, static_cast<std::uint8_t>(MessageType::Data), 0});
    return std::string(header.begin(), header.end()) + std::string(size, fill);
  };
  FrameReader reader(b_);
  asio::write(a_, asio::buffer(frame_bytes(1, kSize, 'a')));
  auto first = run(io_, reader.next());
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->payload, std::string(kSize, 'a'));

  asio::write(a_, asio::buffer(frame_bytes(3, kSize, 'b') + frame_bytes(5, 5, 'c')));
  auto header = run(io_, reader.header());
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_EQ(header->stream_id, 3u);
  EXPECT_EQ(b_.available(), kSize + kHeaderSize + 5);
  auto second = run(io_, reader.payload(*header));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->payload, std::string(kSize, 'b'));
  // A small frame after it still comes whole.
  auto third = run(io_, reader.next());
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_EQ(third->payload, "ccccc");
}

// Large frames already in the socket are read without a round through the
// reactor each, but not all of them in one go: work queued meanwhile (here a
// coroutine that only yields) has its turn before the reader has read them all.
TEST_F(FrameIo, ReaderLetsOtherWorkRunWhileLargeFramesKeepArriving) {
  constexpr std::size_t kSize = 16 * 1024;
  constexpr int kFrames = 22;
  std::string wire;
  for (int i = 0; i < kFrames; ++i) {
    const auto header =
        encode_header({kSize, static_cast<std::uint32_t>(2 * i + 1), static_cast<std::uint8_t>(MessageType::Data), 0});
    wire.append(header.begin(), header.end());
    wire.append(kSize, 'd');
  }
  a_.set_option(asio::socket_base::send_buffer_size(1 << 20));
  const ssize_t sent = ::send(a_.native_handle(), wire.data(), wire.size(), MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(wire.size())) GTEST_SKIP() << "the socket takes only " << sent << " bytes at once";

  int read = 0;
  std::vector<int> seen_by_ticks;
  auto reading = [&]() -> Awaitable<void> {
    FrameReader reader(b_, 64 * 1024);
    for (; read < kFrames; ++read) {
      auto frame = co_await reader.next();
      if (!frame || frame->payload.size() != kSize) co_return;
    }
  };
  auto ticking = [&]() -> Awaitable<void> {
    while (read < kFrames) {
      seen_by_ticks.push_back(read);
      co_await asio::post(io_.get_executor(), asio::use_awaitable);
    }
  };
  asio::co_spawn(io_, reading, asio::detached);
  asio::co_spawn(io_, ticking, asio::detached);
  io_.run();
  ASSERT_EQ(read, kFrames);
  EXPECT_TRUE(std::ranges::any_of(seen_by_ticks, [](int n) { return n > 0 && n < kFrames; }));
}

// Frames queued before the writer runs go out gathered, more of them than
// one write takes, their payloads whole, shared or in two pieces: each arrives
// whole, in order, with its own header.
TEST_F(FrameIo, FramesQueuedTogetherArriveWholeAndInOrder) {
  constexpr std::uint32_t kFrames = 70;
  auto payload = [](std::uint32_t i) { return std::string((i * 7919) % 70000, static_cast<char>('a' + i % 26)); };
  FrameWriter writer;
  auto writing = [&]() -> Awaitable<void> {
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const std::uint32_t id = 2 * i + 1;
      const auto flags = static_cast<std::uint8_t>(i % 4);
      TtrpcResult<void> sent;
      if (i % 3 == 0) {
        sent = co_await writer.send(id, MessageType::Data, flags, payload(i));
      } else if (i % 3 == 1) {
        sent = co_await writer.send(id, MessageType::Data, flags, std::make_shared<const std::string>(payload(i)));
      } else {
        const std::string whole = payload(i);
        const std::size_t cut = whole.size() / 3;
        sent = co_await writer.send(id, MessageType::Data, flags, whole.substr(0, cut), whole.substr(cut));
      }
      if (!sent) co_return;
    }
    writer.close();
    (void)co_await writer.run(a_);
  };
  asio::co_spawn(io_, writing, asio::detached);
  FrameReader reader(b_);
  for (std::uint32_t i = 0; i < kFrames; ++i) {
    auto frame = run(io_, reader.next());
    ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().to_string();
    EXPECT_EQ(frame->header.stream_id, 2 * i + 1);
    EXPECT_EQ(frame->header.flags, i % 4);
    EXPECT_EQ(frame->header.type, static_cast<std::uint8_t>(MessageType::Data));
    ASSERT_EQ(frame->payload, payload(i)) << "frame " << i;
  }
}

// A sender writes its frame itself when nothing is queued, as far as the
// socket takes it. A frame sent while the rest of one is still queued goes
// after that rest, even when the socket has room for it by then.
TEST_F(FrameIo, AFrameSentBehindAPartlyWrittenOneWaitsForItsRest) {
  const std::string large(1 << 20, 'l');
  const std::string small(10, 's');
  FrameWriter writer;
  asio::co_spawn(io_, writer.run(a_), asio::detached);
  io_.poll();
  std::string wire;
  const auto take_what_arrived = [&] {
    std::string piece(64 * 1024, '\0');
    const ssize_t n = ::recv(b_.native_handle(), piece.data(), piece.size(), MSG_DONTWAIT);
    if (n > 0) wire.append(piece, 0, static_cast<std::size_t>(n));
  };
  auto sending = [&]() -> Awaitable<void> {
    (void)co_await writer.send(1, MessageType::Data, 0, large);
    take_what_arrived();  // room in the socket, with the rest of the first frame still queued
    (void)co_await writer.send(3, MessageType::Data, 0, small);
  };
  run(io_, sending());
  const auto frame_bytes = [](std::uint32_t id, const std::string& payload) {
    const auto header = encode_header({static_cast<std::uint32_t>(payload.size()), id, 3, 0});
    return std::string(header.begin(), header.end()) + payload;
  };
  const std::string expected = frame_bytes(1, large) + frame_bytes(3, small);
  std::string rest(expected.size() - wire.size(), '\0');
  const std::size_t read = run(io_, asio::async_read(b_, asio::buffer(rest), asio::use_awaitable));
  ASSERT_EQ(read, rest.size());
  ASSERT_TRUE((wire + rest) == expected);

  // Nothing is queued now: the next frame goes out whole from its sender.
  ASSERT_TRUE(run(io_, writer.send(5, MessageType::Data, 0, small)));
  FrameReader reader(b_);
  auto frame = run(io_, reader.next());
  ASSERT_TRUE(frame) << frame.error().to_string();
  EXPECT_EQ(frame->header.stream_id, 5u);
  EXPECT_EQ(frame->payload, small);
  writer.close();
  io_.restart();
  io_.run();
}

// A sender waiting behind a full queue that is cancelled queues nothing: once the queue has drained, the next
// frame again goes out within its sender's own call.
TEST_F(FrameIo, ASenderCancelledBehindAFullQueueLeavesNothingQueued) {
  FrameWriter writer(1);
  ASSERT_TRUE(run(io_, writer.send(1, MessageType::Data, 0, std::string("a"))));  // fills the queue
  async::CancellationToken token;
  async::spawn(io_.get_executor(), token, "sender behind a full queue",
               [&]() -> Awaitable<void> { (void)co_await writer.send(3, MessageType::Data, 0, std::string("b")); });
  io_.restart();
  io_.poll();
  token.cancel();
  io_.restart();
  io_.poll();

  asio::co_spawn(io_, writer.run(a_), asio::detached);
  FrameReader reader(b_);
  auto first = run(io_, reader.next());
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->header.stream_id, 1u);
  auto arrived_at_once = [&]() -> Awaitable<ssize_t> {
    (void)co_await writer.send(5, MessageType::Data, 0, std::string("c"));
    std::array<char, 64> arrived{};
    co_return ::recv(b_.native_handle(), arrived.data(), arrived.size(), MSG_DONTWAIT);
  };
  EXPECT_EQ(run(io_, arrived_at_once()), static_cast<ssize_t>(kHeaderSize + 1));
  writer.close();
  io_.restart();
  io_.run();
}

// A writer left waiting for its next frame holds none it has written.
TEST_F(FrameIo, WriterLetsGoOfAPayloadOnceItIsWritten) {
  const auto payload = std::make_shared<const std::string>(100000, 'p');
  FrameWriter writer;
  ASSERT_TRUE(run(io_, writer.send(1, MessageType::Data, 0, payload)));
  asio::co_spawn(io_, writer.run(a_), asio::detached);
  FrameReader reader(b_);
  auto frame = run(io_, reader.next());
  ASSERT_TRUE(frame) << frame.error().to_string();
  ASSERT_EQ(frame->payload.size(), payload->size());
  io_.restart();
  io_.poll();
  EXPECT_EQ(payload.use_count(), 1);
  writer.close();
  io_.restart();
  io_.run();
}

TEST_F(FrameIo, WriterRefusesAnOversizedPayload) {
  FrameWriter writer;
  auto sent = run(io_, writer.send(1, MessageType::Data, 0, std::string(kMaxPayload + 1, 'x')));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().status(), oversize_status(kMaxPayload + 1));
  EXPECT_EQ(sent.error().status().message, "message length 4194305 exceed maximum message size of 4194304");
}

TEST_F(FrameIo, ConnectionEndIsEofBetweenFramesAndAnErrorInsideOne) {
  {
    const auto header = encode_header({10, 1, 1, 0});
    asio::write(a_, asio::buffer(header));
    asio::write(a_, asio::buffer(std::string_view("abc")));
    a_.close();
  }
  auto truncated = run(io_, read_frame(b_));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(), "ttrpc err: truncated frame: 10 payload bytes expected");

  Socket c(io_), d(io_);
  asio::local::connect_pair(c, d);
  c.close();
  auto ended = run(io_, read_frame(d));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), TtrpcError::Kind::Eof);
}

}  // namespace
}  // namespace kelvo::platform::ttrpc
