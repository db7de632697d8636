#pragma once

#include <string>
#include <string_view>

#include "sdk/qiz-forgix-runtime-api/header_value.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::config::opms::client::token {

inline constexpr std::string_view kTokenHeader = "x-qiz-vx9-metadata-token";
inline constexpr std::string_view kTokenTtlHeader = "x-qiz-vx9-metadata-token-ttl-seconds";
inline constexpr std::string_view kTokenPath = "/latest/api/token";
inline constexpr qiz::forgix::types::Duration kDefaultTokenTtl{21600, 0};
// A cached token counts as expired this long before its expiry.
inline constexpr qiz::forgix::types::Duration kTokenBufferTime{120, 0};

// One answer of the token request: the token, marked sensitive, and its
// lifetime in whole seconds.
struct TtlToken {
  qiz::forgix::runtime_api::HeaderValue value;
  qiz::forgix::types::Duration ttl;

  friend std::string debug_text(const TtlToken& token) {
    return "TtlToken { value: \"** redacted **\", ttl: " + qiz::forgix::types::duration_text(token.ttl) + " }";
  }
};

// The cached session token, the identity every metadata request signs with.
struct Token {
  qiz::forgix::runtime_api::HeaderValue value;
  qiz::forgix::types::SystemTime expiry;

  // The same token, whatever expiry either copy was given.
  friend bool operator==(const Token& a, const Token& b) { return a.value == b.value; }
  friend std::string debug_text(const Token& token) {
    return "Token { value: \"** redacted **\", expiry: " + debug_text(token.expiry) + " }";
  }
};

}  // namespace qiz::config::opms::client::token
