/*
 * Tests how a logging spec is parsed into a filter and which lines come out once it is set up. The
 * first tests question the result of parse_log_filter directly. The others go through
 * set_up_logging, log a few messages and read them back from an in-memory file. That setup is
 * global to the process, so the fixture's destructor resets it.
 */
#include "cri-proxy/process/logging.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::cri_proxy::process {
namespace {

namespace log = platform::log;

constexpr std::string_view kForward = "kelvo_sandbox_cri_proxy::forward";
constexpr std::string_view kProxy = "kelvo_sandbox_cri_proxy";

TEST(CriProxyProcessLogging, TheOverallLevelIsAlwaysInfo) {
  struct Case {
    const char* spec;
    log::Level level;
    std::string_view target;
    bool enabled;
  };
  // A bare level changes nothing: `debug` leaves Debug off and `error` leaves Info on. Only a
  // directive with a target counts, and it covers the modules below that target, so
  // `kelvo_sandbox_cri_proxy=warn` turns Info off for `::forward` too.
  const Case cases[] = {
      {"", log::Level::Info, kProxy, true},
      {"", log::Level::Debug, kProxy, false},
      {"debug", log::Level::Debug, kProxy, false},
      {"error", log::Level::Info, kProxy, true},
      {"kelvo_sandbox_cri_proxy::forward=trace", log::Level::Trace, kForward, true},
      {"kelvo_sandbox_cri_proxy::forward=trace", log::Level::Debug, kProxy, false},
      {"debug,kelvo_sandbox_cri_proxy=warn", log::Level::Info, kForward, false},
  };
  for (const auto& c : cases) {
    const LogFilter parsed = parse_log_filter(c.spec);
    EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
    EXPECT_TRUE(parsed.warnings.empty()) << c.spec;
  }
  EXPECT_EQ(parse_log_filter("kelvo_sandbox_cri_proxy::forward=trace").filter.max_level(), log::LevelFilter::Trace);
}

TEST(CriProxyProcessLogging, UnreadablePartsAreReportedAndTheRestStays) {
  // Two parts are bad: `loud` is no level, and the pattern after the slash has an unclosed group.
  // The directive between them must still apply.
  const LogFilter parsed = parse_log_filter("kelvo_sandbox_cri_proxy=loud,kelvo_sandbox_cri_proxy::forward=debug/a(b");
  ASSERT_EQ(parsed.warnings.size(), 2u);
  EXPECT_EQ(parsed.warnings[0], "invalid logging spec 'kelvo_sandbox_cri_proxy=loud'");
  EXPECT_TRUE(parsed.warnings[1].starts_with("invalid regex filter 'a(b': ")) << parsed.warnings[1];
  EXPECT_TRUE(parsed.filter.enabled(log::Level::Debug, kForward));
  EXPECT_FALSE(parsed.message_pattern);
}

// The process's own lines, as set_up_logging writes them to a file.
class CriProxyProcessLoggingLines : public ::testing::Test {
 protected:
  ~CriProxyProcessLoggingLines() override {
    // The destructor's body runs before out_ is destroyed, so the sinks are gone before their
    // descriptor closes.
    log::set_sinks({});
    log::set_filter(log::Filter());
  }

  // Rewinds first, because the offset stands behind the last line written. At most 1 MiB is read.
  std::string written() {
    ::lseek(out_.get(), 0, SEEK_SET);
    return platform::fs::read_to_end(out_.get(), 1 << 20).value();
  }

  platform::fs::UniqueFd out_{::memfd_create("log", MFD_CLOEXEC)};
};

TEST_F(CriProxyProcessLoggingLines, LinesCarryTheLevelAndTheMessageOnly) {
  set_up_logging("kelvo_sandbox_cri_proxy::forward=trace,nonsense=,", out_.get());
  log::info(kProxy, "cri-proxy starting: listen={}", "/x.sock");
  log::trace(kForward, "a trace line of the forward module");
  log::trace(kProxy, "a trace line of another module");
  log::warn("kelvo_sandbox_cri_proxy::sandbox_map", "a warning");
  EXPECT_EQ(written(),
            "warning: invalid logging spec 'nonsense=', ignoring it\n"
            "[INFO] cri-proxy starting: listen=/x.sock\n"
            "[TRACE] a trace line of the forward module\n"
            "[WARN] a warning\n");
}

TEST_F(CriProxyProcessLoggingLines, APatternKeepsOnlyTheMessagesItMatches) {
  // The dot stands for the `t` of `with`, which shows that the pattern is a regular expression. It
  // applies to errors as well.
  set_up_logging("info/rebuilt wi.h", out_.get());
  log::info(kProxy, "sandbox map: rebuilt with 1 sandboxes (2 total on node)");
  log::info(kProxy, "cri-proxy listening on /x.sock");
  log::error(kProxy, "an error without the words");
  EXPECT_EQ(written(), "[INFO] sandbox map: rebuilt with 1 sandboxes (2 total on node)\n");
}

}  // namespace
}  // namespace kelvo::cri_proxy::process
