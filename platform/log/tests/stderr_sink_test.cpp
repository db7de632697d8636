#include "platform/log/stderr_sink.hpp"

#include <gtest/gtest.h>

#include "platform/log/tests/stderr_capture.hpp"

namespace kelvo::platform::log {
namespace {

using std::chrono::system_clock;

using StderrSinkTest = StderrCapture;

TEST_F(StderrSinkTest, LinesCarryUtcTimeWithMilliseconds) {
  // 2024-01-02T03:04:05.678901234Z
  const system_clock::time_point time(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(1704164645'678901234)));
  StderrSink().write(Record{Level::Info, "kelvo_sandbox_cri_proxy::forward", "started", time});
  EXPECT_EQ(captured(), "2024-01-02T03:04:05.678Z INFO kelvo_sandbox_cri_proxy::forward: started\n");
}

}  // namespace
}  // namespace kelvo::platform::log
