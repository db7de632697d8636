#pragma once

#include <cstdint>
#include <string>

#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::config::opms::client {

enum class TokenErrorKind : std::uint8_t { InvalidToken, NoTtl, InvalidTtl, InvalidParameters, Forbidden };

// Why the session-token answer was refused; the modelled error of the token
// operation. It has no source.
class TokenError {
 public:
  TokenError(TokenErrorKind kind) : kind_(kind) {}
  TokenErrorKind kind() const { return kind_; }

  std::string to_string() const;
  friend std::string debug_text(const TokenError& error);
  friend bool operator==(const TokenError&, const TokenError&) = default;

 private:
  TokenErrorKind kind_;
};

// The modelled error seen as an SDK error, for the SDK error that carries it.
const qiz::forgix::types::SdkError& as_sdk_error(const TokenError& error);
inline qiz::forgix::types::BoxError into_box_error(TokenError error) { return qiz::forgix::types::box_error(error); }

}  // namespace qiz::config::opms::client
