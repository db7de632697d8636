/*
 * Runs the real reader coroutine on a pipe and checks what reaches the registry and the log. The
 * fixture starts the reader on its io_context; a test writes lines, closes the write end or
 * cancels the token, and runs the context until the task has ended. Only then does it take the
 * report and compare the warnings.
 */
#include "shim/vm/metrics/gs_metrics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::vm::metrics {
namespace {

namespace asio = boost::asio;

// The reader on the read end of a pipe that the test writes.
class MetricsReaderTest : public ::testing::Test {
 protected:
  MetricsReaderTest() {
    int fds[2];
    // O_NONBLOCK applies to both ends: the asio descriptor reads without blocking, and the write
    // end is switched back below.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    writer_.reset(fds[1]);
    ::fcntl(writer_.get(), F_SETFL, 0);  // the test's writes block
    task_.emplace(
        platform::async::spawn(io_.get_executor(), stop_, "gs_metrics",
                               read_metrics_fifo(asio::posix::stream_descriptor(io_, fds[0]), registry_, stop_)));
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    for (const auto& line : logs_.lines()) {
      if (line.level == platform::log::Level::Warn) texts.push_back(line.message);
    }
    return texts;
  }

  platform::testing::LogCapture logs_;
  asio::io_context io_;
  std::shared_ptr<throttle::ThrottleRegistry> registry_ = std::make_shared<throttle::ThrottleRegistry>();
  platform::async::CancellationToken stop_;
  platform::fs::UniqueFd writer_;
  // Declared last and so destroyed first, while the io_context, registry and token it was started
  // with still exist.
  std::optional<platform::async::TaskHandle> task_;
};

TEST_F(MetricsReaderTest, SumsEveryLinesCountsAndDropsWhatItCannotRead) {
  // The padding alone is kMaxLineBytes long, so the JSON around it pushes the line over the cap
  // and net_big must not appear in the report.
  std::string overlong = R"({"net_big":[5],"pad":")" + std::string(kMaxLineBytes, 'x') + "\"}\n";
  const std::string text =
      std::string(R"({"net_eth0":{"rx_rate_limiter_throttled":3,"tx_rate_limiter_throttled":0}})") + "\n\n \t\n" +
      R"({"net_eth0":{"rx_rate_limiter_throttled":3}})" + "\r\n" + R"({"net_eth0":[9]} trailing)" + "\n" + overlong +
      R"({"block_rootfs":"x","block_b":[0,2]})" + "\n" +
      "\u00A0"
      R"({"net_tail":[1]})";  // no newline before the end
  // The text is over 1 MiB, more than a pipe holds by default. A blocking write on the test's own
  // thread would wait for a reader that only runs inside run below.
  std::thread writer([&] {
    (void)platform::fs::write_all(writer_.get(), text);
    // Closing the only write end gives the reader its end of stream, without which join would not
    // finish.
    writer_.reset();
  });
  platform::testing::run(io_, task_->join());  // ends with the stream
  writer.join();

  // net_eth0 sums 3 + 3; the 9 is lost with its line's trailing text. The blank lines add no
  // warning.
  EXPECT_EQ(registry_->take_report(), (std::vector<std::string>{"block_b io_engine_throttled=2",
                                                                "net_eth0 rx_throttled=6", "net_tail rx_throttled=1"}));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"gs_metrics: ignoring unparseable metrics line",
                                                  "gs_metrics: dropping a metrics line longer than 1048576 bytes"}));
  EXPECT_EQ(logs_.lines().at(0).target, "kelvo_sandbox_shim::vm::gs_metrics");
}

TEST_F(MetricsReaderTest, AdmitsOnlySoManyDevicesWithShortNames) {
  // "net_" is 4 bytes and 253 more make 257, one over the key limit.
  std::string text = "{\"net_" + std::string(kMaxDeviceKeyBytes - 3, 'n') + "\":[1]}\n";  // one byte too long
  // The bound is inclusive, so this names 257 devices, block_000 to block_256, and the last finds
  // the set full.
  for (std::size_t i = 0; i <= kMaxDevices; ++i) text += fmt::format("{{\"block_{:03}\":[1]}}\n", i);
  // block_000 reaches 2, while block_256 is refused a second time without a second warning.
  text += "{\"block_000\":[1],\"block_256\":[1]}\n";  // a known one still counts
  std::thread writer([&] {
    (void)platform::fs::write_all(writer_.get(), text);
    writer_.reset();
  });
  platform::testing::run(io_, task_->join());
  writer.join();

  const auto report = registry_->take_report();
  ASSERT_EQ(report.size(), kMaxDevices);
  EXPECT_EQ(report.front(), "block_000 rate_limiter_throttled=2");
  EXPECT_EQ(report.back(), "block_255 rate_limiter_throttled=1");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "gs_metrics: ignoring devices beyond the first 256 or with names longer than 256 bytes"}));
}

TEST_F(MetricsReaderTest, EndsPromptlyWhenStoppedWhileWaiting) {
  (void)platform::fs::write_all(writer_.get(), R"({"net_a":[1]})"
                                               "\n"
                                               R"({"net_a":)");
  // Lets the reader take the whole line and the start of the next; with the write end still open
  // it then waits for more.
  platform::testing::drain(io_);
  EXPECT_FALSE(task_->finished());
  stop_.cancel();
  platform::testing::run(io_, task_->join());
  // The unfinished second line is dropped without a count or a warning.
  EXPECT_EQ(registry_->take_report(), (std::vector<std::string>{"net_a rx_throttled=1"}));
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace kelvo::shim::vm::metrics
