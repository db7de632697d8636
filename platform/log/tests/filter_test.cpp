#include "platform/log/filter.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace kelvo::platform::log {
namespace {

TEST(Filter, DirectivesChooseTheMostSpecificTarget) {
  const Filter filter = Filter::parse("warn,kelvo_sandbox_shim=info,kelvo_sandbox_shim::vm=trace,noisy=off");
  struct Case {
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {Level::Warn, "other", true},
      {Level::Info, "other", false},
      {Level::Info, "kelvo_sandbox_shim", true},
      {Level::Debug, "kelvo_sandbox_shim::service", false},
      {Level::Trace, "kelvo_sandbox_shim::vm", true},
      {Level::Trace, "kelvo_sandbox_shim::vm::drive_pool", true},
      // A prefix that is not a whole path segment does not count.
      {Level::Trace, "kelvo_sandbox_shim::vmx", false},
      {Level::Info, "kelvo_sandbox_shimmer", false},
      {Level::Error, "noisy", false},
      {Level::Error, "noisy::inner", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled) << level_name(c.level) << " " << c.target;
  }
  EXPECT_EQ(filter.max_level(), LevelFilter::Trace);
}

TEST(Filter, BareTargetAdmitsEverythingAndLaterDirectivesWin) {
  const Filter filter = Filter::parse("cri_proxy, cri_proxy::forward=warn, cri_proxy::forward=debug");
  EXPECT_TRUE(filter.enabled(Level::Trace, "cri_proxy::lib"));
  EXPECT_TRUE(filter.enabled(Level::Debug, "cri_proxy::forward"));
  EXPECT_FALSE(filter.enabled(Level::Trace, "cri_proxy::forward"));
  // No default given: errors still pass.
  EXPECT_TRUE(filter.enabled(Level::Error, "elsewhere"));
  EXPECT_FALSE(filter.enabled(Level::Warn, "elsewhere"));
}

TEST(Filter, UnreadableDirectivesAreReportedAndSkipped) {
  std::vector<std::string> rejected;
  const Filter filter = Filter::parse("debug,a=loud,=info,b = WARN,,c d", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"a=loud", "=info", "c d"}));
  EXPECT_TRUE(filter.enabled(Level::Debug, "x"));
  EXPECT_TRUE(filter.enabled(Level::Warn, "b"));
  EXPECT_FALSE(filter.enabled(Level::Info, "b"));
}

TEST(Filter, ComesFromTheNamedVariableOrTheDefault) {
  ::unsetenv("KELVO_TEST_LOG");
  EXPECT_TRUE(Filter::from_env("KELVO_TEST_LOG", "info").enabled(Level::Info, "t"));
  EXPECT_FALSE(Filter::from_env("KELVO_TEST_LOG", "info").enabled(Level::Debug, "t"));
  ::setenv("KELVO_TEST_LOG", "", 1);
  EXPECT_FALSE(Filter::from_env("KELVO_TEST_LOG", "info").enabled(Level::Debug, "t"));
  ::setenv("KELVO_TEST_LOG", "t=trace", 1);
  EXPECT_TRUE(Filter::from_env("KELVO_TEST_LOG", "info").enabled(Level::Trace, "t"));
  ::unsetenv("KELVO_TEST_LOG");
}

TEST(Level, NamesRoundTripIgnoringCase) {
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    EXPECT_EQ(parse_level(level_name(level)), level);
  }
  EXPECT_EQ(parse_level("dEbUg"), Level::Debug);
  EXPECT_EQ(parse_level("warning"), std::nullopt);
}

}  // namespace
}  // namespace kelvo::platform::log
