/*
 * Checks that a caller's time-out is held to a maximum, with zero and negative values replaced by
 * that maximum, and that metadata lists are flattened into the pairs a call sends.
 */
#include "protocol/context.hpp"

#include <gtest/gtest.h>

namespace kelvo::protocol {
namespace {

using namespace std::chrono_literals;

TEST(Context, CapKeepsTheCallersTimeoutOnlyWithinTheCap) {
  struct Case {
    std::int64_t incoming;
    std::int64_t expected;
  };
  const std::int64_t cap = std::chrono::nanoseconds(30s).count();
  const Case cases[] = {
      {0, cap},          // none becomes the cap
      {1, 1},            // the smallest time-out is kept
      {cap, cap},
      {cap + 1, cap},
      {-5, cap},
      {5'000'000'000, 5'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(Context::capped(c.incoming, 30s).timeout_nano, c.expected) << c.incoming;
}

TEST(Context, MetadataBecomesOnePairPerValue) {
  // b is given before a, yet a's pair is expected first; a key with an empty list leaves no pair.
  Context context(7, {{"b", {"2", "3"}}, {"a", {"1"}}, {"none", {}}});
  const auto options = context.call_options();
  EXPECT_EQ(options.timeout, 7ns);
  EXPECT_EQ(options.metadata, (platform::ttrpc::Metadata{{"a", "1"}, {"b", "2"}, {"b", "3"}}));
}

}  // namespace
}  // namespace kelvo::protocol
