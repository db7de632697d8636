// The client's secrets as the NSS key-log format names them, for tests that
// hold them against a peer's SSLKEYLOGFILE.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::platform::tls {

namespace testing {
class KeyLog;
}

// Told each secret as the client derives it. Only the test library's
// testing::KeyLog can be one (the constructor is private to it), so no
// program outside the tests can make the client give its secrets away.
class KeyLogObserver {
 public:
  virtual ~KeyLogObserver() = default;

  // `label` is the key-log label (CLIENT_HANDSHAKE_TRAFFIC_SECRET, ...,
  // CLIENT_RANDOM for TLS 1.2's master secret).
  virtual void log(std::string_view label, std::span<const std::uint8_t> client_random,
                   std::span<const std::uint8_t> secret) = 0;

 private:
  KeyLogObserver() = default;
  friend class testing::KeyLog;
};

}  // namespace kelvo::platform::tls
