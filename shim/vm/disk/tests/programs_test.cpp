/*
 * Checks how the end of a program becomes a returned output, an error or a log line, mostly with
 * small shell commands in place of the disk tools.
 */
#include "shim/vm/disk/programs.hpp"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"

namespace kelvo::shim::vm::disk {
namespace {

TEST(ProgramsTest, ReturnsTheOutputOfASuccessfulRun) {
  auto out = run_output("sh", {"-c", "echo /dev/loop7; echo noise >&2"});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, "/dev/loop7\n");
  EXPECT_TRUE(run_checked("true", {"ignored"}));
}

TEST(ProgramsTest, ReportsFailuresAsTheVmLayerShowsThem) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    VmError::Kind kind;
    const char* text;
  };
  // Byte 0xFF is not valid UTF-8 and becomes U+FFFD. A shell killed by a signal has written
  // nothing, so its text stops after "sh: ". The exit code 3 does not appear in the error.
  for (const Case& c : {
           Case{"sh",
                {"-c", "printf 'bad \\377 byte\\n' >&2; exit 3"},
                VmError::Kind::Api,
                "API request failed: sh: bad \uFFFD byte\n"},
           Case{"sh", {"-c", "kill -9 $$"}, VmError::Kind::Api, "API request failed: sh: "},
           Case{"kelvo-no-such-program", {"x"}, VmError::Kind::Io, "IO error: No such file or directory (os error 2)"},
       }) {
    auto run = run_checked(c.program, c.args);
    ASSERT_FALSE(run) << c.text;
    EXPECT_EQ(run.error().kind(), c.kind) << c.text;
    EXPECT_EQ(run.error().to_string(), c.text);
  }
}

TEST(ProgramsTest, AFailedDetachIsLoggedWithLosetupsAnswer) {
  platform::testing::LogCapture logs;
  detach_loop("/dev/kelvo-no-such-loop");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::log::Level::Warn);
  EXPECT_EQ(lines[0].target, "kelvo_sandbox_shim::vm::disk");
  // "losetup" stands here twice: run_output puts the program's name before its standard error, and
  // the tool begins its own message with its name.
  EXPECT_TRUE(lines[0].message.starts_with(
      "detach_loop: failed to detach /dev/kelvo-no-such-loop: API request failed: losetup: losetup: "
      "/dev/kelvo-no-such-loop: "))
      << lines[0].message;
}

}  // namespace
}  // namespace kelvo::shim::vm::disk
