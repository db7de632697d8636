#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::platform::gpt {

// A GUID as the UEFI specification stores it: the first three fields
// little-endian, the last eight bytes in their written order.
class Guid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The all-zero GUID, which marks an unused partition entry.
  Guid() = default;

  // From the written form "0fc63daf-8483-4772-8e79-3d69d8477de4" (either case).
  static std::optional<Guid> parse(std::string_view text);
  // A random GUID of version 4 (RFC 4122).
  static Result<Guid> random_v4();
  static Guid from_disk(std::span<const std::uint8_t, 16> bytes);

  Bytes to_disk() const;
  // The written form, lower case.
  std::string to_string() const;
  bool is_zero() const { return *this == Guid(); }

  friend bool operator==(const Guid&, const Guid&) = default;

 private:
  explicit Guid(const Bytes& written) : written_(written) {}

  Bytes written_{};  // in the order the text shows the bytes
};

}  // namespace kelvo::platform::gpt
