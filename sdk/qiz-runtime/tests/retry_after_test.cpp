/*
 * Checks how the retry delay is read from a response header as a whole number of milliseconds.
 * Each case answers an operation with some header values and compares the parsed hint.
 */
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-runtime/retry_after/retry_after_header.hpp"
#include "sdk/qiz-runtime/tests/interceptor_fixture.hpp"

namespace qiz::runtime::retry_after {
namespace {

using qiz::runtime::testing::Operation;
namespace types = qiz::forgix::types;
namespace runtime_api = qiz::forgix::runtime_api;

TEST(QizRuntimeRetryAfter, HeaderForms) {
  struct HintCase {
    std::vector<std::string_view> values;
    std::optional<types::Duration> hint;
  };
  // 1500 is one second and 500,000,000 nanoseconds. The largest unsigned 64-bit value is accepted,
  // and one more gives no hint. A single leading "+" is allowed, but spaces, signs below zero and
  // fractions are not, and of two headers the first counts.
  const std::vector<HintCase> cases = {
      {{"1500"}, types::Duration{1, 500'000'000}},
      {{"+0"}, types::Duration{}},
      {{"18446744073709551615"}, types::Duration{18446744073709551, 615'000'000}},
      {{"7", "9"}, types::Duration{0, 7'000'000}},
      {{""}, std::nullopt},
      {{"-5"}, std::nullopt},
      {{" 5"}, std::nullopt},
      {{"5 "}, std::nullopt},
      {{"1.5"}, std::nullopt},
      {{"+"}, std::nullopt},
      {{"++5"}, std::nullopt},
      {{"18446744073709551616"}, std::nullopt},
      {{"\xC3\xA9"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const HintCase& c : cases) {
    // front() must not be called on an empty list, so the case without a header gets its own
    // label.
    SCOPED_TRACE(c.values.empty() ? "<no header>" : c.values.front());
    Operation op;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    for (const auto value : c.values) headers.emplace_back("X-Vrx-Retry-After", value);
    op.respond(headers);
    EXPECT_EQ(retry_after_header(op.context), c.hint);
  }
  // An operation that has no response yet gives no hint either.
  EXPECT_EQ(retry_after_header(Operation().context), std::nullopt);
}

}  // namespace
}  // namespace qiz::runtime::retry_after
