/*
 * Logs boot texts through log_boot_diagnostic and compares the single captured message with the
 * expected one, covering indentation, replaced characters and both places where the size cap cuts.
 */
#include "shim/sandbox/agent_logs.hpp"

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"

namespace kelvo::shim::sandbox {
namespace {

constexpr std::string_view kShortId = "0123456789ab";

std::string logged(std::string_view text, std::size_t cap) {
  platform::testing::LogCapture logs("info");
  log_boot_diagnostic("boot-blame", kShortId, text, cap);
  const auto lines = logs.lines();
  // Returned as text, so a wrong number of lines shows up in the caller's comparison.
  if (lines.size() != 1) return "lines: " + std::to_string(lines.size());
  EXPECT_EQ(lines[0].target, "kelvo_sandbox_shim::shim");
  return lines[0].message;
}

TEST(BootDiagnostic, TextsAreIndentedPrintableAndCapped) {
  struct Case {
    std::string label;
    std::string text;
    std::size_t cap;
    std::string message;
  };
  const std::string head = "boot-blame: sandbox_id=0123456789ab";
  // The cap holds for the text and again for the indented block, in which a line costs a newline
  // and two blanks extra. "a\nb\nc\nd" has 7 bytes and fits a cap of 7, but its block has 16 and
  // is cut to 7.
  const std::vector<Case> cases = {
      {"fits", "1.2s a.service\r\n0.3s b.service\n", 64, head + "\n  1.2s a.service\n  0.3s b.service"},
      {"non-printable characters become one space each", "a\x1b[0m\tb\xC3\xA9z", 64, head + "\n  a [0m\tb z"},
      {"exactly the cap with short lines", "a\nb\nc\nd", 7, head + " truncated_from_bytes=7\n  a\n  "},
      {"a character across the cap is cut before it", "ab\xE2\x82\xAC", 4, head + " truncated_from_bytes=5\n  a"},
      {"a long text is cut, then its block", std::string(10, 'x'), 6, head + " truncated_from_bytes=10\n  xxx"},
  };
  for (const auto& test : cases) EXPECT_EQ(logged(test.text, test.cap), test.message) << test.label;
}

}  // namespace
}  // namespace kelvo::shim::sandbox
