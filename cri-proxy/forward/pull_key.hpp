#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "cri/runtime/v1/api.pb.h"

namespace kelvo::cri_proxy::forward {

// What sandbox pulls are merged by: the image reference, byte for byte, and a
// SHA-256 of the credentials, so that a pull only ever shares the run of a
// pull with the same credentials. Kept in memory only; never logged.
struct PullKey {
  std::string reference;
  std::array<std::uint8_t, 32> credentials{};

  friend auto operator<=>(const PullKey&, const PullKey&) = default;
};

// The key of a pull of `reference` with `auth`: its six fields in field order,
// each behind its length, hashed.
PullKey pull_key(std::string reference, const runtime::v1::AuthConfig& auth);

// Overwrites every field of `auth` before its storage is released.
void wipe(runtime::v1::AuthConfig& auth);

}  // namespace kelvo::cri_proxy::forward
