#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ttrpc/error.hpp"

// The VM monitor's answer to the vsock handshake "CONNECT <port>\n": one
// line that must begin "OK ". Kept apart from the socket so that any bytes
// can be fed to it.
namespace kelvo::shim::agent {

// The reply is one short line; a peer that sends more without a newline is
// not the VM monitor's vsock device.
inline constexpr std::size_t kReplyLimit = 8 * 1024;

// Gathers the reply line from the bytes of successive reads.
class ReplyLine {
 public:
  enum class Progress {
    More,      // no newline yet
    Complete,  // the line ends with its newline
    TooLong,   // the limit is reached without a newline
  };

  // How many bytes the next read may bring.
  std::size_t room() const { return kReplyLimit - line_.size(); }

  // Takes the bytes of one read, until it answers other than More; bytes
  // beyond room() or behind the newline are dropped (the agent speaks only
  // when asked).
  Progress add(std::string_view bytes);

  // The line so far; with its newline once complete.
  const std::string& text() const { return line_; }

 private:
  std::string line_;
};

// The failure of a line that grew past the limit.
platform::ttrpc::TtrpcError reply_too_long();

// Accepts a complete line, or what came before the end of stream, when it is
// UTF-8 and begins "OK "; nothing after that is interpreted.
platform::ttrpc::TtrpcResult<void> check_reply(std::string_view line);

}  // namespace kelvo::shim::agent
