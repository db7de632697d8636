#pragma once

#include <expected>
#include <string_view>

#include "sdk/qiz-forgix-types/duration.hpp"

// Float seconds and the SDK's Duration, both ways, without an undefined cast.
namespace qiz::forgix::runtime::client::retries {

// Whole seconds plus nanoseconds / 1e9.
double secs_f64(types::Duration duration);

// The duration nearest to `seconds`, or why there is none: a NaN, an
// infinity, a negative value or one of 2^64 s or more.
std::expected<types::Duration, std::string_view> try_duration_from_secs_f64(double seconds);

// The same, held at zero below (and for a NaN) and at the largest duration above.
types::Duration saturating_duration_from_secs_f64(double seconds);

// a + b, held at the largest duration.
types::Duration saturating_add(types::Duration a, types::Duration b);

}  // namespace qiz::forgix::runtime::client::retries
