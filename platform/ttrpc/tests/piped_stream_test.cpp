// Streams whose large bytes fields are left in a pipe: the bytes whole and in
// order among the messages that take the usual path, payloads of another
// shape taken as they are, and a pipe its owner does not empty.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/tests/raw_peer.hpp"

namespace kelvo::platform::ttrpc {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogService = "kelvo.test.Logs";
constexpr std::size_t kLarge = 16 * 1024;  // the least payload that is piped

// `size` bytes in a pattern that shows bytes out of order or lost, different for each `seed`.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13) % 251);
  return bytes;
}

std::string varint(std::uint64_t value) {
  std::string bytes;
  for (; value >= 0x80; value >>= 7) bytes += static_cast<char>((value & 0x7f) | 0x80);
  bytes += static_cast<char>(value);
  return bytes;
}

// A message of one bytes field `number` holding `bytes`.
std::string field(unsigned number, const std::string& bytes) {
  return static_cast<char>(number << 3 | 2) + varint(bytes.size()) + bytes;
}

std::string frame(std::uint32_t id, std::uint8_t flags, const std::string& payload) {
  const auto header = encode_header(
      {static_cast<std::uint32_t>(payload.size()), id, static_cast<std::uint8_t>(MessageType::Data), flags});
  return std::string(header.begin(), header.end()) + payload;
}

// Everything of `fd` that is there now.
std::string read_all_now(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// A client on a manual clock with a server-streaming call open, its server played by hand.
struct PipedStream {
  PipedStream() {
    asio::local::connect_pair(client_end, peer);
    client.emplace(std::move(client_end), clock);
    auto opened = platform::testing::run(io, client->open_stream(kLogService, "Read", StreamKind::ServerStreaming));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    stream.emplace(std::move(*opened));
    auto request = platform::testing::run(io, read_frame(peer));
    if (!request) throw std::runtime_error(request.error().to_string());
    id = request->header.stream_id;
  }

  // Writes `bytes` as the server, in pieces of `piece` bytes (0: at once), while the client runs.
  void send(std::string bytes, std::size_t piece = 0) {
    async::spawn(io.get_executor(), async::CancellationToken(), "peer",
                 [this, bytes = std::move(bytes), piece]() -> Awaitable<void> {
                   const std::size_t step = piece == 0 ? bytes.size() : piece;
                   for (std::size_t at = 0; at < bytes.size(); at += step) {
                     co_await asio::async_write(
                         peer, asio::buffer(bytes.data() + at, std::min(step, bytes.size() - at)), asio::use_awaitable);
                   }
                 });
  }

  // What arrives until the stream ends or fails, each message as it was sent (a piped one made whole again), and
  // in `ways` how each came: 'p' piped, 'm' as it is.
  std::vector<std::string> receive(int fd, std::string& ways) {
    std::vector<std::string> pieces;
    for (;;) {
      auto piece = platform::testing::run(io, stream->recv_piece());
      if (!piece) {
        pieces.push_back("error: " + piece.error().to_string());
        return pieces;
      }
      if (!*piece) return pieces;
      if (auto* piped = std::get_if<PipedBytes>(&**piece)) {
        pieces.push_back(field(1, read_all_now(fd, piped->size)));
        ways += 'p';
      } else {
        pieces.push_back(std::get<std::string>(std::move(**piece)));
        ways += 'm';
      }
    }
  }

  asio::io_context io;
  async::ManualClock clock;
  Socket peer{io};
  Socket client_end{io};
  std::optional<Client> client;
  std::optional<ClientStream> stream;
  std::uint32_t id = 0;
};

// Large messages of exactly one bytes field 1 are piped; anything else, small or of another shape, is not; all in
// the order sent, however the frames are cut into reads, the last one ending the stream. One whose pieces are so
// small that they fill the pipe's slots before it is whole comes as it is.
TEST(PipedStream, LargeBytesFieldsArrivePipedWholeAndInOrderAmongTheRest) {
  const std::string large = field(1, pattern(64 * 1024, 1));
  const std::string least = field(1, pattern(kLarge - 3, 2));  // exactly kLarge
  const std::string below = field(1, pattern(kLarge - 4, 3));
  const std::string other_field = field(2, pattern(20000, 4));
  const std::string trailing = field(1, pattern(20000, 5)) + field(3, "x");
  // A length with a needless continuation byte: valid protobuf, but not the shape the reader expects.
  std::string padded_length = varint(20000);
  padded_length.back() = static_cast<char>(padded_length.back() | 0x80);
  const std::string padded = "\x0a" + padded_length + '\0' + pattern(20000, 6);
  const std::string last = field(1, pattern(100 * 1024, 7));
  const std::vector<std::string> sent{"small", large, least, below, other_field, trailing, padded, large, last};

  for (const std::size_t piece : {std::size_t{0}, std::size_t{4093}, std::size_t{11}}) {
    SCOPED_TRACE(piece);
    PipedStream t;
    const auto fd = t.stream->pipe_bytes_field();
    ASSERT_TRUE(fd);
    std::string frames;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      frames += frame(t.id, i + 1 == sent.size() ? kFlagRemoteClosed : 0, sent[i]);
    }
    t.send(std::move(frames), piece);
    std::string ways;
    EXPECT_TRUE(t.receive(*fd, ways) == sent);
    if (piece == 0) {
      EXPECT_EQ(ways, "mppmmmmpp");
    }
  }
}

// A pipe its owner does not empty holds the reader a second, as a full queue
// does; then that stream fails after what it holds, and the connection goes on.
TEST(PipedStream, APipeThatStaysFullFailsItsStreamAfterASecondAndTheConnectionGoesOn) {
  constexpr std::size_t kFrames = 40;  // more than the pipe holds
  PipedStream t;
  const auto fd = t.stream->pipe_bytes_field();
  ASSERT_TRUE(fd);
  std::string frames;
  for (unsigned i = 0; i < kFrames; ++i) frames += frame(t.id, 0, field(1, pattern(64 * 1024, i)));
  t.send(std::move(frames));
  platform::testing::drain(t.io);
  EXPECT_EQ(t.clock.sleepers(), 1u);  // the reader waits for room

  std::optional<TtrpcResult<std::string>> reply;
  async::spawn(t.io.get_executor(), async::CancellationToken(), "call",
               [&]() -> Awaitable<void> { reply = co_await t.client->call(kLogService, "Echo", ""); });
  platform::testing::drain(t.io);
  t.clock.advance(std::chrono::seconds(1));
  platform::testing::drain(t.io);
  auto call = platform::testing::run(t.io, read_frame(t.peer));
  ASSERT_TRUE(call);
  platform::testing::run(t.io, testing::write_raw(t.peer, call->header.stream_id, MessageType::Response, 0,
                                                  encode_response(Status(), "echo")));
  while (!reply && t.io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error().to_string() : "no reply");
  EXPECT_EQ(**reply, "echo");

  std::string ways;
  const auto pieces = t.receive(*fd, ways);
  ASSERT_FALSE(pieces.empty());
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_TRUE(pieces[i] == field(1, pattern(64 * 1024, static_cast<unsigned>(i)))) << "piece " << i;
  }
  EXPECT_LT(pieces.size(), kFrames);
  EXPECT_NE(pieces.back().find("stream buffer full"), std::string::npos) << pieces.back();
  EXPECT_FALSE(t.client->closed());
}

}  // namespace
}  // namespace kelvo::platform::ttrpc
