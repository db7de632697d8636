#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shim/agent/handshake_reply.hpp"

namespace {

using kelvo::shim::agent::ReplyLine;

// The outcome of reading `stream` in reads of at most `chunk` bytes, up to its end.
std::pair<ReplyLine::Progress, std::string> gather(std::string_view stream, std::size_t chunk) {
  ReplyLine reply;
  auto progress = ReplyLine::Progress::More;
  while (!stream.empty() && progress == ReplyLine::Progress::More) {
    const std::size_t count = std::min({chunk, reply.room(), stream.size()});
    if (count == 0) std::abort();
    progress = reply.add(stream.substr(0, count));
    stream.remove_prefix(count);
  }
  return {progress, reply.text()};
}

}  // namespace

// Any bytes as the VM monitor's reply, the first byte choosing the read
// size: the line never outgrows the limit, is the stream's first line
// however the reads split it, and is accepted only when it begins "OK ".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto [progress, line] = gather(stream, chunk);
  const auto whole = gather(stream, kelvo::shim::agent::kReplyLimit);
  if (progress != whole.first || line != whole.second) std::abort();
  if (line.size() > kelvo::shim::agent::kReplyLimit || !stream.starts_with(line)) std::abort();

  const auto newline = line.find('\n');
  switch (progress) {
    case ReplyLine::Progress::Complete:
      if (newline != line.size() - 1) std::abort();
      break;
    case ReplyLine::Progress::TooLong:
      if (newline != std::string::npos || line.size() != kelvo::shim::agent::kReplyLimit) std::abort();
      return 0;
    case ReplyLine::Progress::More:
      if (newline != std::string::npos || line != stream) std::abort();
      break;
  }
  const auto checked = kelvo::shim::agent::check_reply(line);
  if (checked && !line.starts_with("OK ")) std::abort();
  if (!checked && checked.error().to_string().empty()) std::abort();
  return 0;
}
