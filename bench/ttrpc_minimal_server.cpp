#include "bench/ttrpc_minimal_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/gathered_write.hpp"
#include "platform/fs/sigpipe.hpp"
#include "platform/ttrpc/frame.hpp"
#include "platform/ttrpc/wire.hpp"

namespace kelvo::bench {

namespace {

namespace ttrpc = platform::ttrpc;

// Answers the requests of one connection until it closes or sends something
// else (or a frame over the protocol's limit), reading whatever has arrived
// with one read: a frame mostly comes whole.
void serve_connection(int fd) {
  std::string buffer(64 * 1024, '\0');
  std::size_t have = 0;
  for (;;) {
    if (have == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd, buffer.data() + have, buffer.size() - have);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (have - at >= ttrpc::kHeaderSize) {
      const ttrpc::FrameHeader header = ttrpc::decode_header(std::span<const std::uint8_t, ttrpc::kHeaderSize>(
          reinterpret_cast<const std::uint8_t*>(buffer.data() + at), ttrpc::kHeaderSize));
      if (header.type != static_cast<std::uint8_t>(ttrpc::MessageType::Request) || header.length > ttrpc::kMaxPayload) {
        return;
      }
      if (have - at - ttrpc::kHeaderSize < header.length) break;
      auto request = ttrpc::decode_request(buffer.substr(at + ttrpc::kHeaderSize, header.length));
      if (!request) return;
      at += ttrpc::kHeaderSize + header.length;
      // The reply's payload is the request's, written as it is behind the Response's other bytes.
      const std::string& echoed = request->payload;
      const std::string response_head = ttrpc::encode_response_head(ttrpc::Status(), echoed.size());
      auto frame_head =
          ttrpc::encode_header({static_cast<std::uint32_t>(response_head.size() + echoed.size()), header.stream_id,
                                static_cast<std::uint8_t>(ttrpc::MessageType::Response), 0});
      const std::array<std::string_view, 3> pieces{
          std::string_view(reinterpret_cast<const char*>(frame_head.data()), frame_head.size()), response_head, echoed};
      std::size_t written = 0;
      // Blocking: the write returns once every piece is in, or fails.
      if (auto all = platform::fs::write_gathered_available(fd, pieces, written); !all || !*all) return;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
}

}  // namespace

int serve_minimal(const std::filesystem::path& path) {
  // A client gone mid-answer ends its connection, not the server.
  platform::fs::ignore_sigpipe();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (listener < 0 || text.size() >= sizeof address.sun_path) return 1;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("minimal server");
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve_connection(connection);
    ::close(connection);
  }
}

}  // namespace kelvo::bench
