/*
 * Gives the token error kinds their texts and their view as an SDK error. Both work by using the
 * kind's numeric value as an index, so the tables here and the enum must keep the same order and
 * length.
 */
#include "sdk/qiz-config/opms/client/token_error.hpp"

#include <array>

namespace qiz::config::opms::client {

namespace {

struct KindNames {
  const char* name;
  const char* text;
};

// Rows follow the order of TokenErrorKind: Forbidden has the value 4 and so reads the fifth row. A
// kind added without a row makes at() throw.
constexpr std::array<KindNames, 5> kKinds{{
    {"InvalidToken", "invalid token"},
    {"NoTtl", "token response did not contain a TTL header"},
    {"InvalidTtl", "the returned TTL was invalid"},
    {"InvalidParameters", "invalid request parameters. This indicates an SDK bug."},
    {"Forbidden", "request forbidden: OPMS is disabled or the caller has insufficient permissions."},
}};

const KindNames& names(TokenErrorKind kind) { return kKinds.at(static_cast<std::size_t>(kind)); }

}  // namespace

std::string TokenError::to_string() const { return names(kind_).text; }

std::string debug_text(const TokenError& error) {
  return std::string("TokenError { kind: ") + names(error.kind_).name + " }";
}

// The reference must outlive the error passed in, so it points into a static table built on first
// use. A shared instance can stand for the argument because a TokenError holds nothing but its
// kind.
const qiz::forgix::types::SdkError& as_sdk_error(const TokenError& error) {
  static const std::array<qiz::forgix::types::BoxError, 5> boxed{
      qiz::forgix::types::box_error(TokenError(TokenErrorKind::InvalidToken)),
      qiz::forgix::types::box_error(TokenError(TokenErrorKind::NoTtl)),
      qiz::forgix::types::box_error(TokenError(TokenErrorKind::InvalidTtl)),
      qiz::forgix::types::box_error(TokenError(TokenErrorKind::InvalidParameters)),
      qiz::forgix::types::box_error(TokenError(TokenErrorKind::Forbidden)),
  };
  return *boxed.at(static_cast<std::size_t>(error.kind()));
}

}  // namespace qiz::config::opms::client
