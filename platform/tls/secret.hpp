// A key-schedule secret: at most one digest long, held inline and wiped when
// it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/bindings/digest.hpp"

namespace kelvo::platform::tls {

class Secret {
 public:
  explicit Secret(std::size_t len) : len_(len) {}
  Secret(const Secret& other) = default;
  Secret& operator=(const Secret& other) = default;
  ~Secret() { wipe(); }

  std::span<std::uint8_t> bytes() { return {bytes_.data(), len_}; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), len_}; }

 private:
  void wipe();

  std::array<std::uint8_t, crypto::bindings::kMaxDigestLen> bytes_{};
  std::size_t len_;
};

}  // namespace kelvo::platform::tls
