// The client's secrets as NSS key-log lines, held in memory.
#pragma once

#include <string>
#include <vector>

#include "platform/tls/key_log.hpp"

namespace kelvo::platform::tls::testing {

class KeyLog final : public KeyLogObserver {
 public:
  KeyLog() = default;

  // "<label> <client random> <secret>", both in lower-case hex.
  void log(std::string_view label, std::span<const std::uint8_t> client_random,
           std::span<const std::uint8_t> secret) override;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace kelvo::platform::tls::testing
