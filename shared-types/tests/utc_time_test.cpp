/*
 * Checks the UTC text of time points at whole-second precision. The fixture moves the process to
 * another time zone before each test and puts the old one back afterwards, so a conversion to
 * local time would show different digits.
 */
#include "shared-types/utc_time.hpp"

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvo::shared_types {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// A zone five hours behind UTC, so that local time would show.
class UtcTimeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, as the setenv below may invalidate the pointer from getenv.
    if (const char* zone = ::getenv("TZ")) saved_ = zone;
    ::setenv("TZ", "EST5", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Without a value when TZ was unset, which TearDown restores by unsetting it.
  std::optional<std::string> saved_;
};

TEST_F(UtcTimeTest, ShowsWholeSecondsInUtc) {
  // Fractions go down to the earlier second on both sides of the epoch: -1.5 s becomes second -2,
  // 23:59:58, where cutting toward zero would give 23:59:59.
  const std::pair<long long, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00"},
      {1704164645'678901234, "2024-01-02T03:04:05"},
      {1704164645'999999999, "2024-01-02T03:04:05"},
      {-1'500000000, "1969-12-31T23:59:58"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(utc_seconds_text(
                  system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos)))),
              text)
        << nanos;
  }
}

}  // namespace
}  // namespace kelvo::shared_types
