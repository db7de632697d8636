#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/log/logger.hpp"
#include "platform/log/stderr_sink.hpp"
#include "platform/log/tests/stderr_capture.hpp"
#include "platform/testing/log_capture.hpp"

namespace kelvo::platform::log {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using std::chrono::system_clock;

// Every case captures standard error, which the rendering case reads.
using LogFields = StderrCapture;

TEST_F(LogFields, RecordInNestedSpansReachesTheCapture) {
  LogCapture capture;
  const Span operation(Level::Debug, "qiz_forgix_runtime::client::orchestrator", "invoke",
                       {{"service", "Fs"}, {"operation", "List"}});
  const Span attempt(Level::Debug, "qiz_forgix_runtime::client::orchestrator", "try_attempt", {}, operation);
  log_in(attempt, Level::Debug, "qiz_forgix_runtime::client::orchestrator", {{"attempt", "1"}}, "{} {}", "sending",
         "request");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "sending request");
  ASSERT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].fields[0].name, "attempt");
  EXPECT_EQ(lines[0].fields[0].value, "1");
  EXPECT_EQ(lines[0].span_names(), (std::vector<std::string>{"invoke", "try_attempt"}));
  EXPECT_EQ(lines[0].span.parent().fields().at(1).value, "List");
}

TEST_F(LogFields, DisabledRecordsAreNotWritten) {
  LogCapture capture("info");
  log_in(Span(), Level::Debug, "t", {{"a", "1"}}, "hidden");
  EXPECT_TRUE(capture.lines().empty());
}

// Two tasks on a pool of io threads, each hopping threads between its
// records: every record carries its own task's span, whichever thread wrote it.
TEST_F(LogFields, SpanStaysWithItsCoroutineAcrossIoThreads) {
  LogCapture capture;
  asio::thread_pool pool(4);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  auto task = [&](std::string name) -> asio::awaitable<void> {
    const Span span(Level::Info, "test", "task", {{"task", name}});
    for (int i = 0; i < 40; ++i) {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      log_in(span, Level::Info, "test", {}, "{}", name);
      co_await asio::post(pool.get_executor(), asio::use_awaitable);
    }
  };
  asio::co_spawn(pool, task("a"), asio::detached);
  asio::co_spawn(pool, task("b"), asio::detached);
  pool.join();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_GT(threads.size(), 1u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.span_names(), std::vector<std::string>{"task"});
    EXPECT_EQ(line.span.fields().at(0).value, line.message);
  }
}

TEST_F(LogFields, StderrRendersSpansAndFields) {
  const system_clock::time_point time(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(1704164645'678901234)));
  const Span outer(Level::Debug, "sdk", "invoke", {{"service", "Fs"}});
  const Span inner(Level::Debug, "sdk", "attempt", {}, outer);
  const Field fields[] = {{"attempt", "1"}, {"kind", "retry"}};
  StderrSink().write(Record{Level::Debug, "sdk::orchestrator", "sending", time, fields, &inner});
  StderrSink().write(Record{Level::Info, "kelvo_sandbox_cri_proxy::forward", "started", time});
  EXPECT_EQ(captured(),
            "2024-01-02T03:04:05.678Z DEBUG invoke{service=Fs}:attempt: sdk::orchestrator: sending attempt=1 kind=retry\n"
            "2024-01-02T03:04:05.678Z INFO kelvo_sandbox_cri_proxy::forward: started\n");
}

}  // namespace
}  // namespace kelvo::platform::log
