/*
 * Drives the clock skew interceptor through its hooks by hand and checks the skew it derives from
 * the "date" response header. The measure helper sets the fixture's clock before each timed hook,
 * so every sent and received instant is exact. Results are read in two places, the response's
 * extensions and the operation's bag, and a later operation shows that the interceptor also
 * remembers the last one. The shift functions that apply a skew are tested at the limits of their
 * range.
 */
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-runtime/service_clock_skew/interceptor.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-runtime/service_clock_skew/time_shift.hpp"
#include "sdk/qiz-runtime/tests/interceptor_fixture.hpp"

namespace qiz::runtime::service_clock_skew {
namespace {

using qiz::runtime::testing::Operation;

// 2024-01-02T10:00:00Z
constexpr std::int64_t kTen = 1704189600;
// Five minutes after kTen. Sent at kTen and received one second later, the midpoint is 0.5 s, so
// the skew is 300 s - 0.5 s = 299500 ms.
constexpr std::string_view kDate1005 = "Tue, 02 Jan 2024 10:05:00 GMT";

// One measured exchange: sent at `sent`, answered at `received`.
std::optional<std::int64_t> measure(const ServiceClockSkewInterceptor& interceptor, Operation& op,
                                    types::SystemTime sent, types::SystemTime received,
                                    const std::vector<std::pair<std::string_view, std::string_view>>& headers) {
  // Taken before the clock is set; the components share the operation's clock, so both later
  // settings are still seen through them.
  const auto components = op.components();
  // Puts the starting AttemptSkew into the bag. The tests load it even when nothing is measured,
  // so this hook has to run first.
  EXPECT_TRUE(interceptor.modify_before_retry_loop(runtime_api::RequestViewMut(op.context), components, op.bag));
  op.clock->set(sent);
  EXPECT_TRUE(interceptor.read_before_transmit(runtime_api::ReadRequestView(op.context), components, op.bag));
  op.respond(headers);
  op.clock->set(received);
  EXPECT_TRUE(interceptor.modify_before_deserialization(runtime_api::ResponseViewMut(op.context), components, op.bag));
  // The response carries a ResponseClockSkew only if this exchange was measured, whereas the bag
  // may still hold a value from the start of the operation. That is why the response decides what
  // is returned.
  const auto* in_response = op.context.response()->extensions.get<ResponseClockSkew>();
  if (!in_response) return std::nullopt;
  EXPECT_EQ(op.bag.load<AttemptSkew>()->millis, in_response->millis);
  return in_response->millis;
}

struct SkewCase {
  std::string_view label;
  types::SystemTime sent;
  types::SystemTime received;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::optional<std::int64_t> skew;  // none: not measured
};

// The expected skew is the date minus the midpoint of sent and received. With a round trip of 900
// s the midpoint is 450 s, and a date 451 s after kTen gives 1000 ms; one nanosecond more and the
// exchange is skipped. If the clock stepped back, the sent time alone counts: 3 s - 1 s = 2000 ms.
TEST(QizRuntimeClockSkew, Measurements) {
  const types::SystemTime ten{kTen, 0};
  const types::SystemTime ten_01{kTen + 1, 0};
  const std::vector<SkewCase> cases = {
      {"server ahead", ten, ten_01, {{"date", kDate1005}}, 299500},
      {"server behind", ten, ten_01, {{"date", "Tue, 02 Jan 2024 09:59:58 GMT"}}, -2500},
      {"no date", ten, ten_01, {}, std::nullopt},
      {"cached", ten, ten_01, {{"age", "0"}, {"date", kDate1005}}, std::nullopt},
      {"age that is not text is ignored", ten, ten_01, {{"age", "\xC3\xA9"}, {"date", kDate1005}}, 299500},
      {"malformed date", ten, ten_01, {{"date", "yesterday"}}, std::nullopt},
      {"date that is not ASCII", ten, ten_01, {{"date", "Tue, 02 Jan 2024 10:05:00 GMT\xC3\xA9"}}, std::nullopt},
      {"year 9999", ten, ten_01, {{"date", "Fri, 31 Dec 9999 23:59:59 GMT"}}, 251698111198500},
      {"exactly 900 s measured", ten, {kTen + 900, 0}, {{"date", "Tue, 02 Jan 2024 10:07:31 GMT"}}, 1000},
      {"900 s and 1 ns skipped", ten, {kTen + 900, 1}, {{"date", kDate1005}}, std::nullopt},
      {"clock stepped back", ten_01, ten, {{"date", "Tue, 02 Jan 2024 10:00:03 GMT"}}, 2000},
      {"odd round trip halves its nanoseconds too", ten, {kTen + 3, 0}, {{"date", kDate1005}}, 298500},
  };
  for (const SkewCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new interceptor for each row, since a remembered skew would otherwise become the starting
    // value of the next one.
    const ServiceClockSkewInterceptor interceptor;
    Operation op;
    EXPECT_EQ(measure(interceptor, op, c.sent, c.received, c.headers), c.skew);
    // Without a measurement the bag keeps its starting value, which is 0 for an interceptor that
    // has measured nothing yet.
    EXPECT_EQ(op.bag.load<AttemptSkew>()->millis, c.skew.value_or(0));
  }
}

TEST(QizRuntimeClockSkew, LaterOperationsStartWithTheLastMeasurement) {
  const ServiceClockSkewInterceptor interceptor;
  Operation first;
  EXPECT_TRUE(
      interceptor.modify_before_retry_loop(runtime_api::RequestViewMut(first.context), first.components(), first.bag));
  EXPECT_EQ(first.bag.load<AttemptSkew>()->millis, 0);
  EXPECT_EQ(measure(interceptor, first, {kTen, 0}, {kTen + 1, 0}, {{"date", kDate1005}}), 299500);

  // The copy is made after the measurement and must carry it along.
  const ServiceClockSkewInterceptor copy = interceptor;
  Operation second;
  // This response has no date, so nothing is measured and the 299500 in the second bag can only
  // come from the first operation.
  EXPECT_EQ(measure(copy, second, {kTen, 0}, {kTen + 1, 0}, {}), std::nullopt);
  EXPECT_EQ(second.bag.load<AttemptSkew>()->millis, 299500);
  EXPECT_EQ(interceptor.debug(), "ServiceClockSkewInterceptor { client_skew: 299500 }");
}

TEST(QizRuntimeClockSkew, NeedsATimeSource) {
  const ServiceClockSkewInterceptor interceptor;
  Operation op;
  // The response has a usable date, so the missing time source is the only reason left for the
  // second hook to fail.
  op.respond({{"date", kDate1005}});
  const auto components = op.components(false);
  const auto sent = interceptor.read_before_transmit(runtime_api::ReadRequestView(op.context), components, op.bag);
  const auto received =
      interceptor.modify_before_deserialization(runtime_api::ResponseViewMut(op.context), components, op.bag);
  for (const auto& result : {sent, received}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->display(), "a time source is required (clock skew)");
  }
  EXPECT_EQ(interceptor.overridden_hooks(), 0x1410u);
}

TEST(QizRuntimeClockSkew, ShiftsAreChecked) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const types::SystemTime ten{kTen, 0};
  EXPECT_EQ(shifted_by_millis(ten, -1500), (types::SystemTime{kTen - 2, 500'000'000}));
  // kMax ends in 807, so the remainder is 807 ms. The negative shift below borrows a second
  // instead: 1000 ms - 807 ms = 193 ms, with one second less.
  EXPECT_EQ(shifted_by_millis(ten, kMax), (types::SystemTime{kTen + kMax / 1000, 807'000'000}));
  EXPECT_EQ(shifted_by_millis(ten, -kMax), (types::SystemTime{kTen - kMax / 1000 - 1, 193'000'000}));
  EXPECT_EQ(shifted_by_millis({kMax, 0}, 1000), std::nullopt);
  // One more millisecond would carry into a second past kMax, so skewed gives back the time it was
  // given.
  EXPECT_EQ(skewed({kMax, 999'000'000}, 1), (types::SystemTime{kMax, 999'000'000}));
  EXPECT_EQ(skewed({std::numeric_limits<std::int64_t>::min(), 0}, -kMax),
            (types::SystemTime{std::numeric_limits<std::int64_t>::min(), 0}));
  // The seconds add up to exactly kMax, which still fits; it is the carry from the two half
  // seconds that overflows.
  EXPECT_EQ(later_by({kMax - 1, 500'000'000}, {1, 500'000'000}), std::nullopt);
  EXPECT_EQ(later_by(ten, {std::numeric_limits<std::uint64_t>::max(), 0}), std::nullopt);
}

}  // namespace
}  // namespace qiz::runtime::service_clock_skew
