// One echo exchange through the client against a real server, and a connect
// that reads once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/error/error.hpp"
#include "platform/tls/client.hpp"

namespace kelvo::platform::tls::tests {

struct EchoSession {
  std::string suite;
  std::optional<std::string> alpn;
};

// Connects to `port`, sends `payload_len` bytes in lines, checks the echo
// and closes with close_notify.
Result<EchoSession> echo_exchange(unsigned short port, ClientConfig config, std::size_t payload_len);

// Connects to `port` and reads once: how a server that refuses us after our
// Finished (TLS 1.3) says so.
Result<void> connect_and_read(unsigned short port, ClientConfig config);

}  // namespace kelvo::platform::tls::tests
