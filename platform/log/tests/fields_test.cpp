#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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

// A span the filter does not admit is not made: a record written in it
// shows the admitted span around it.
TEST_F(LogFields, ASpanTheFilterRefusesStandsForItsParent) {
  LogCapture capture("info,quiet=warn");
  const Span operation(Level::Info, "loud", "invoke", {{"service", "Fs"}});
  const Span attempt(Level::Debug, "loud", "try_attempt", {{"attempt", "1"}}, operation);
  EXPECT_EQ(Span(Level::Info, "quiet", "step", {}, attempt).name(), "invoke");
  EXPECT_FALSE(Span(Level::Debug, "loud", "alone"));
  log_in(attempt, Level::Info, "loud", {}, "sending");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].span_names(), (std::vector<std::string>{"invoke"}));
  EXPECT_EQ(lines[0].span.fields().at(0).value, "Fs");
}

// A task that enters a span on one io thread and writes in it after
// resuming on another: the record carries the span's own fields, and a
// second task's span on the same threads stays apart.
TEST_F(LogFields, SpanStaysWithItsCoroutineAcrossIoThreads) {
  LogCapture capture;
  asio::io_context first_io, second_io;
  auto first_guard = asio::make_work_guard(first_io);
  auto second_guard = asio::make_work_guard(second_io);
  std::thread first_thread([&] { first_io.run(); });
  std::thread second_thread([&] { second_io.run(); });
  const std::set<std::thread::id> io_threads{first_thread.get_id(), second_thread.get_id()};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> written;
  auto write_in = [&](Span span, std::string name) -> asio::awaitable<void> {
    log_in(span, Level::Info, "test", {}, "{}", name);
    std::lock_guard lock(mutex);
    written.emplace_back(name, std::this_thread::get_id());
    co_return;
  };
  auto task = [&](std::string name) -> asio::awaitable<void> {
    const Span span(Level::Info, "test", "task", {{"task", name}});
    co_await write_in(span, name);
    co_await asio::co_spawn(second_io, write_in(span, name), asio::use_awaitable);
    co_await write_in(span, name);
  };
  auto a = asio::co_spawn(first_io, task("a"), asio::use_future);
  auto b = asio::co_spawn(first_io, task("b"), asio::use_future);
  a.get();
  b.get();
  first_guard.reset();
  second_guard.reset();
  first_thread.join();
  second_thread.join();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 6u);
  std::set<std::thread::id> threads;
  for (const auto& [name, thread] : written) threads.insert(thread);
  EXPECT_EQ(threads, io_threads);
  for (const auto& line : lines) {
    ASSERT_EQ(line.span_names(), std::vector<std::string>{"task"});
    EXPECT_EQ(line.span.fields().at(0).value, line.message);
  }
}

TEST_F(LogFields, StderrRendersSpansAndFields) {
  const system_clock::time_point time(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(1704164645'678901234)));
  // Spans of a level the default filter admits: the records below bypass it.
  const Span outer(Level::Info, "sdk", "invoke", {{"service", "Fs"}});
  const Span inner(Level::Info, "sdk", "attempt", {}, outer);
  const Field fields[] = {{"attempt", "1"}, {"kind", "retry"}};
  StderrSink().write(Record{Level::Debug, "sdk::orchestrator", "sending", time, fields, &inner});
  StderrSink().write(Record{Level::Info, "kelvo_sandbox_cri_proxy::forward", "started", time});
  EXPECT_EQ(captured(),
            "2024-01-02T03:04:05.678Z DEBUG invoke{service=Fs}:attempt: sdk::orchestrator: sending attempt=1 kind=retry\n"
            "2024-01-02T03:04:05.678Z INFO kelvo_sandbox_cri_proxy::forward: started\n");
}

}  // namespace
}  // namespace kelvo::platform::log
