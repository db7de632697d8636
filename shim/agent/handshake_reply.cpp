/*
 * Collects a handshake reply from successive reads up to a fixed size, then judges the collected
 * text. A caller keeps adding bytes while the answer is More, and afterwards passes the text to
 * check_reply.
 */
#include "shim/agent/handshake_reply.hpp"

#include <fmt/format.h>

#include "shared-types/unicode.hpp"

namespace kelvo::shim::agent {

using platform::ttrpc::TtrpcError;
using platform::ttrpc::TtrpcResult;

ReplyLine::Progress ReplyLine::add(std::string_view bytes) {
  bytes = bytes.substr(0, room());
  if (const auto newline = bytes.find('\n'); newline != std::string_view::npos) {
    line_.append(bytes.substr(0, newline + 1));
    return Progress::Complete;
  }
  line_.append(bytes);
  // A newline that is byte 8192 still completes the line, because it was searched for first; 8192
  // bytes without one are too long.
  return line_.size() == kReplyLimit ? Progress::TooLong : Progress::More;
}

TtrpcError reply_too_long() {
  return TtrpcError::others(fmt::format("read response: reply line longer than {} bytes", kReplyLimit));
}

TtrpcResult<void> check_reply(std::string_view line) {
  if (!shared_types::is_valid_utf8(line)) {
    return std::unexpected(TtrpcError::others("read response: stream did not contain valid UTF-8"));
  }
  if (!line.starts_with("OK "))
    return std::unexpected(TtrpcError::others("vsock connect failed: " + std::string(line)));
  return {};
}

}  // namespace kelvo::shim::agent
