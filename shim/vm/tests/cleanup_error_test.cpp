/*
 * Pins down the texts, causes and conversion of the cleanup errors built by three factory
 * functions. An unreadable mount table wraps a chained platform::Error, a failed directory removal
 * wraps a system error code, and leftover mounts wrap nothing. The two helpers build the wrapped
 * values that the tests share.
 */
#include "shim/vm/cleanup_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kelvo::shim::vm {
namespace {

using namespace std::chrono_literals;

platform::Error mountinfo_parse_error() {
  return platform::Error("line 3: too few fields").with_context("parse mountinfo");
}

std::error_code errno_code(int number) { return {number, std::system_category()}; }

TEST(CleanupError, DisplayAndDebugTexts) {
  struct Case {
    CleanupError error;
    std::string display;
    std::string debug;
  };
  // The display text makes the directory "/d\xFF" readable by putting U+FFFD (bytes EF BF BD) in
  // place of the bad byte, while the debug text spells that byte as the four characters \xFF.
  // Durations go to seconds once they reach one: 1500ms prints as 1.5s, but 500ms stays as it is.
  const Case cases[] = {
      {CleanupError::mountinfo_unreadable("/x", mountinfo_parse_error()),
       // Only the outermost message of the reader's error.
       "unable to read mountinfo for /x: parse mountinfo",
       R"(MountinfoUnreadable { dir: "/x", source: "parse mountinfo: line 3: too few fields" })"},
      {CleanupError::mounts_remaining("/x", {"/x/a", "/x"}, 30s),
       R"(2 mount(s) under /x did not detach within 30s: ["/x/a", "/x"])",
       R"(MountsRemaining { dir: "/x", paths: ["/x/a", "/x"], timeout: 30s })"},
      {CleanupError::mounts_remaining("/j", {"/j/\"q\"\n", "/j/\xFF"}, 500ms),
       // The directory is plain and lossy; the listed paths are quoted with escapes.
       R"(2 mount(s) under /j did not detach within 500ms: ["/j/\"q\"\n", "/j/\xFF"])",
       R"(MountsRemaining { dir: "/j", paths: ["/j/\"q\"\n", "/j/\xFF"], timeout: 500ms })"},
      {CleanupError::mounts_remaining("/d\xFF", {}, 1500ms),
       "0 mount(s) under /d\xEF\xBF\xBD did not detach within 1.5s: []",
       R"(MountsRemaining { dir: "/d\xFF", paths: [], timeout: 1.5s })"},
      {CleanupError::remove_dir("/x", errno_code(EBUSY)),
       "failed to remove dir /x: Device or resource busy (os error 16)",
       R"(RemoveDir { path: "/x", source: Os { code: 16, message: "Device or resource busy" } })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(CleanupError, CausesAreTheWrappedErrors) {
  EXPECT_EQ(CleanupError::mounts_remaining("/x", {"/x"}, 500ms).cause(), std::nullopt);

  const auto remove = CleanupError::remove_dir("/x", errno_code(EACCES));
  EXPECT_EQ(remove.kind(), CleanupError::Kind::RemoveDir);
  ASSERT_TRUE(remove.cause());
  EXPECT_EQ(std::get<std::error_code>(*remove.cause()), errno_code(EACCES));

  // The reader's whole chain stays reachable although the text shows only its head.
  const auto unreadable = CleanupError::mountinfo_unreadable("/x", mountinfo_parse_error());
  ASSERT_TRUE(unreadable.cause());
  // For this kind the variant holds a pointer instead of a value, so `unreadable` is a named
  // variable that lives as long as `source` is used.
  const platform::Error* source = std::get<const platform::Error*>(*unreadable.cause());
  EXPECT_EQ(source->to_string(), "parse mountinfo: line 3: too few fields");
}

TEST(CleanupError, BecomesAGeneralErrorOverItsCause) {
  const platform::Error error = CleanupError::mountinfo_unreadable("/x", mountinfo_parse_error()).to_error();
  std::vector<std::string> chain;
  // Walks from the outermost error to the root, taking each link's own message. The first link's
  // text already ends in "parse mountinfo", and the same words follow again as the second link,
  // because the conversion keeps the wrapped error as the cause instead of flattening it.
  for (const platform::Error* e = &error; e != nullptr; e = e->cause()) chain.push_back(e->message());
  EXPECT_EQ(chain, (std::vector<std::string>{"unable to read mountinfo for /x: parse mountinfo", "parse mountinfo",
                                             "line 3: too few fields"}));

  // Without a cause the chain has one link, so to_string() adds nothing to the display text.
  const platform::Error remaining = CleanupError::mounts_remaining("/x", {"/x"}, 500ms).to_error();
  EXPECT_EQ(remaining.to_string(), R"(1 mount(s) under /x did not detach within 500ms: ["/x"])");
}

}  // namespace
}  // namespace kelvo::shim::vm
