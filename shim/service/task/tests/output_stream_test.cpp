// The output streams of started processes: the chunks in order, the log
// limiter, a broken container log, aborted exec streams, and pipes whose
// reader lags or goes away.
#include "shim/service/task/output_stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/frame.hpp"
#include "shim/sandbox/tests/policy_encoding.hpp"
#include "shim/service/task/tests/start_fixture.hpp"
#include "shim/throttle/throttle_limiters.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;

class OutputStream : public testing::StartFixture {
 protected:
  // A log limiter of `rate` bytes a second on the test's clock, as sandbox creation builds it.
  throttle::Limiter limit_logs(std::uint64_t rate) {
    auto limiter = *throttle::new_log_limiter(*shim_->host.throttle, rate, clock_);
    std::get<sandbox::Running>(**shim_->state->try_lock()).log_limiter = limiter;
    return limiter;
  }

  // A FIFO whose reading end the test holds and reads by hand, and its open writing end.
  std::pair<platform::fs::UniqueFd, StdioPipe> held_fifo() {
    const auto fifo = path("held");
    std::filesystem::create_directories(std::filesystem::path(fifo).parent_path());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    platform::fs::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    auto pipe = run(open_stdio_pipe(PipeOpening(pool_, clock_, host_.paths(), clock_.now()), fifo));
    if (!pipe) throw std::runtime_error(pipe.error().to_string());
    return {std::move(reader), std::move(*pipe)};
  }

  // Starts writing `data` to `pipe`; the io context runs only when the test drives it.
  std::future<platform::Result<void>> start_write(const StdioPipe& pipe, std::string data) {
    return boost::asio::co_spawn(io_, pipe.write(pool_, std::move(data)), boost::asio::use_future);
  }

  // Starts splicing `size` bytes from the pipe `from` into `pipe`, as start_write does.
  std::future<platform::Result<void>> start_splice(const StdioPipe& pipe, int from, std::size_t size) {
    return boost::asio::co_spawn(io_, pipe.splice_from(from, size), boost::asio::use_future);
  }

  // Runs the io context until `result` is ready, for ten seconds at most.
  void run_until_ready(const std::future<platform::Result<void>>& result) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (result.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(10ms);
    }
  }

  // The reading end of a pipe that holds `data`, as a stream's pipe holds a chunk's bytes.
  static platform::fs::UniqueFd pipe_holding(const std::string& data) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    platform::fs::UniqueFd reading(ends[0]);
    const platform::fs::UniqueFd writing(ends[1]);
    (void)::fcntl(writing.get(), F_SETPIPE_SZ, static_cast<int>(data.size()));
    if (::write(writing.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      throw std::runtime_error("the pipe does not hold the data");
    }
    return reading;
  }

  // Reads `size` bytes from `reader` a page at a time, as a slow reader does, driving the io context between reads.
  std::string read_slowly(int reader, std::size_t size) {
    std::string received;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
      platform::testing::drain(io_);
      const ssize_t n = ::read(reader, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    }
    platform::testing::drain(io_);
    return received;
  }
};

// More than a FIFO holds, in a pattern that shows bytes out of order.
std::string numbered_bytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
  return data;
}

// An item of output as protobuf JSON gives bytes: in base64.
nlohmann::json chunk(std::string_view text) { return {{"reply", {{"data", sandbox::testing::base64(text)}}}}; }

TEST_F(OutputStream, CopiesTheChunksIntoThePipesInOrder) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  const TaskKey container("c1", "");
  const TaskKey exec("c1", "e1");
  auto logs = fifo("logs");
  auto out = fifo("out");
  auto err = fifo("err");
  register_process(container, TaskRecord("", logs->path(), "", false));
  register_process(exec, TaskRecord("", out->path(), err->path(), false));
  ASSERT_TRUE(start(container));
  ASSERT_TRUE(start(exec));
  for (const auto* text : {"one ", "", "two ", "three"}) {
    feed(container, chunk(text));
    feed(exec, chunk(text));
    feed(exec, chunk(std::string(text) + "!"), true);
  }
  feed(container, {{"end", true}});
  feed(exec, {{"end", true}});
  feed(exec, {{"end", true}}, true);
  run_until_ended(*logs);
  run_until_ended(*out);
  run_until_ended(*err);
  EXPECT_EQ(logs->data(), "one two three");
  EXPECT_EQ(out->data(), "one two three");
  EXPECT_EQ(err->data(), "one !!two !three!");
  run_until([&] { return logged(Level::Info, "stream_logs: ended for c1"); });
  run_until([&] { return logged(Level::Info, "stream_exec_output: ended for c1-e1"); });
}

// Large chunks go from the agent's socket through the stream's pipe into the
// FIFO without being copied here; among small ones, which do not, the order
// holds, and the stream's end after them still ends the pipe.
TEST_F(OutputStream, LargeChunksArriveWholeAndInOrderAmongSmallOnes) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  const TaskKey container("c1", "");
  const TaskKey exec("c1", "e1");
  auto logs = fifo("logs");
  auto out = fifo("out");
  register_process(container, TaskRecord("", logs->path(), "", false));
  register_process(exec, TaskRecord("", out->path(), "", false));
  ASSERT_TRUE(start(container));
  ASSERT_TRUE(start(exec));
  const auto data = numbered_bytes(400 * 1024);
  std::size_t at = 0;
  for (const std::size_t size : {300, 64 * 1024, 5, 20000, 16 * 1024, 16 * 1024 - 4, 100 * 1024, 1, 64 * 1024}) {
    feed(container, chunk(data.substr(at, size)));
    feed(exec, chunk(data.substr(at, size)));
    at += size;
  }
  feed(container, {{"end", true}});
  feed(exec, {{"end", true}});
  run_until_ended(*logs);
  run_until_ended(*out);
  EXPECT_TRUE(logs->data() == data.substr(0, at));
  EXPECT_TRUE(out->data() == data.substr(0, at));
  run_until([&] { return logged(Level::Info, "stream_logs: ended for c1"); });
}

TEST_F(OutputStream, TheLimiterHoldsAChunkUntilTheRefillsCoverIt) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  const auto limiter = limit_logs(1000);
  const TaskKey key("c1", "");
  auto logs = fifo("logs");
  register_process(key, TaskRecord("", logs->path(), "", false));
  ASSERT_TRUE(start(key));
  const auto idle = clock_.sleepers();
  feed(key, chunk(""));  // nothing to write, nothing to wait for
  feed(key, chunk(std::string(2500, 'x')));
  run_until([&] { return clock_.sleepers() > idle; });
  clock_.advance(1s);
  platform::testing::drain(io_);
  EXPECT_EQ(logs->size(), 0u);
  clock_.advance(1s);
  run_until([&] { return logs->size() == 2500; });
  EXPECT_EQ(limiter.stats->blocked, 1u);
  EXPECT_EQ(limiter.stats->blocked_us, 2'000'000u);

  feed(key, chunk(std::string(400, 'y')));  // the refills since cover it
  run_until([&] { return logs->size() == 2900; });
  EXPECT_EQ(limiter.stats->blocked, 1u);
}

// A ReadLogs reply frame on stream `id` carrying `text`.
std::string log_frame(std::uint32_t id, const std::string& text) {
  sr::ReadLogsResponse response;
  response.set_data(text);
  const std::string payload = response.SerializeAsString();
  const auto header =
      platform::ttrpc::encode_header({static_cast<std::uint32_t>(payload.size()), id,
                                      static_cast<std::uint8_t>(platform::ttrpc::MessageType::Data), 0});
  return std::string(header.begin(), header.end()) + payload;
}

// Chunks that arrive together are written together; one the limiter holds
// back must not hold back those before it. The agent's end is played by hand
// so that both chunks arrive in one read.
TEST_F(OutputStream, AChunkTheLimiterHoldsBackWaitsWithTheChunksBeforeItWritten) {
  platform::ttrpc::Socket shim_end(io_);
  platform::ttrpc::Socket agent_end(io_);
  boost::asio::local::connect_pair(shim_end, agent_end);
  std::filesystem::create_directories(host_.paths()("/fifos"));
  auto logs = fifo("logs");
  auto pipe = run(open_stdio_pipe(PipeOpening(pool_, clock_, host_.paths(), clock_.now()), logs->path()));
  ASSERT_TRUE(pipe) << pipe.error().to_string();
  OutputHandoff handoff(TaskKey("c1", ""), protocol::AgentClient(platform::ttrpc::Client(std::move(shim_end), clock_)),
                        std::move(*pipe), std::nullopt, throttle::new_log_limiter(*shim_->host.throttle, 1000, clock_),
                        pool_, clock_);
  auto exited = handoff.process_exited;
  const auto idle = clock_.sleepers();
  auto streamed = boost::asio::co_spawn(io_, stream_logs(std::move(handoff)), boost::asio::use_future);
  auto opened = run(platform::ttrpc::read_frame(agent_end));
  ASSERT_TRUE(opened) << opened.error().to_string();
  const std::string both = log_frame(opened->header.stream_id, std::string(300, 'a')) +
                           log_frame(opened->header.stream_id, std::string(2500, 'x'));
  ASSERT_EQ(::write(agent_end.native_handle(), both.data(), both.size()), static_cast<ssize_t>(both.size()));

  run_until([&] { return clock_.sleepers() > idle; });
  run_until([&] { return logs->size() == 300; });
  for (int second = 0; second < 2; ++second) {  // the refills that cover the rest
    clock_.advance(1s);
    platform::testing::drain(io_);
  }
  run_until([&] { return logs->size() == 2800; });
  EXPECT_EQ(logs->data(), std::string(300, 'a') + std::string(2500, 'x'));
  agent_end.close();
  exited.cancel();  // a broken log holds its pipe until then
  run_until([&] { return streamed.wait_for(0s) == std::future_status::ready; });
}

TEST_F(OutputStream, ABrokenLogGetsTheNoticeAndKeepsThePipeUntilTheExit) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  const TaskKey key("c1", "");
  auto logs = fifo("logs");
  register_process(key, TaskRecord("", logs->path(), "", false));
  ASSERT_TRUE(start(key));
  feed(key, chunk("before\n"));
  feed(key, {{"error", {{"code", "UNAVAILABLE"}, {"message", "policy"}}}});
  run_until([&] { return logs->data() == "before\nContainer logs are disabled by policy.\n"; });
  run_until([&] { return logged(Level::Info, "stream_logs: holding FIFO open for c1 until container exits"); });
  platform::testing::drain(io_);
  EXPECT_FALSE(logs->ended());
  shim_->signals.guest_dead.cancel();  // the monitor reports the exit
  run_until_ended(*logs);
  EXPECT_EQ(wait(key)->exit_status(), 137u);
}

TEST_F(OutputStream, ALogStreamThatCannotBeOpenedClosesThePipeWithoutANotice) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  // The guest's task service answers Start; its agent service cannot be reached.
  platform::ttrpc::Socket ours(io_), theirs(io_);
  boost::asio::local::connect_pair(ours, theirs);
  theirs.close();
  std::get<sandbox::Running>(**shim_->state->try_lock()).agent =
      protocol::AgentClient(platform::ttrpc::Client(std::move(ours)));
  platform::testing::drain(io_);
  const TaskKey key("c1", "");
  auto logs = fifo("logs");
  register_process(key, TaskRecord("", logs->path(), "", false));
  ASSERT_TRUE(start(key));
  run_until_ended(*logs);
  EXPECT_EQ(logs->data(), "");
  const auto lines = logs_.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
    return line.level == Level::Error && line.message.starts_with("log streaming failed for c1: ");
  }));
  EXPECT_FALSE(logged(Level::Info, "stream_logs: read_logs stream established for c1"));
}

TEST_F(OutputStream, AnAbortedExecOutputTaskClosesBothPipes) {
  run_guest(R"({"Wait": {"reply": {"exit_status": 0}}})");
  const TaskKey key("c1", "e1");
  auto out = fifo("out");
  auto err = fifo("err");
  register_process(key, TaskRecord("", out->path(), err->path(), false));
  const auto idle = clock_.sleepers();
  ASSERT_TRUE(start(key));
  run_until([&] { return clock_.sleepers() > idle; });  // the monitor drains, the streams stay open
  clock_.advance(5s);
  run_until_ended(*out);
  run_until_ended(*err);
  EXPECT_TRUE(logged(Level::Warn, "exit monitor: stream_logs drain timed out for c1-e1, aborting"));
}

TEST_F(OutputStream, AWriteWaitsForALaggingReaderWithoutHoldingAThread) {
  auto [reader, pipe] = held_fifo();
  const auto data = numbered_bytes(1 << 20);
  auto written = start_write(pipe, data);
  platform::testing::drain(io_);
  ASSERT_NE(written.wait_for(0s), std::future_status::ready);
  // The write waits for room without taking the blocking pool's only thread.
  auto job = [] { return 7; };
  EXPECT_EQ(platform::testing::run(io_, pool_.run(std::move(job)), 5s), 7);

  const std::string received = read_slowly(reader.get(), data.size());
  ASSERT_EQ(written.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(received == data);
}

// More pieces than one write takes, some empty, each inside a larger buffer,
// and more bytes than the FIFO holds, so that writes end inside pieces.
TEST_F(OutputStream, PiecesWrittenTogetherArriveExactThroughALaggingReader) {
  auto [reader, pipe] = held_fifo();
  const auto data = numbered_bytes(300 * 1024);
  std::vector<PipeBytes> pieces;
  for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
    const std::size_t size = i % 10 == 3 ? 0 : std::min(data.size() - at, 1000 + i * 37);
    const std::size_t junk = i % 7;
    pieces.emplace_back(std::string(junk, '#') + data.substr(at, size) + "#", junk, size);
    at += size;
  }
  ASSERT_GT(pieces.size(), 100u);
  auto written = boost::asio::co_spawn(io_, pipe.write(pool_, std::move(pieces)), boost::asio::use_future);
  const std::string received = read_slowly(reader.get(), data.size());
  ASSERT_EQ(written.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(written.get());
  EXPECT_TRUE(received == data);
}

// Bytes spliced from a pipe that holds them, more than the FIFO takes at once.
TEST_F(OutputStream, SplicedBytesArriveExactThroughALaggingReader) {
  auto [reader, pipe] = held_fifo();
  const auto data = numbered_bytes(256 * 1024);
  const auto source = pipe_holding(data);
  auto spliced = start_splice(pipe, source.get(), data.size());
  const std::string received = read_slowly(reader.get(), data.size());
  ASSERT_EQ(spliced.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(spliced.get());
  EXPECT_TRUE(received == data);
}

// A source short of the bytes asked for fails the splice, whether its writing end is closed or still open (where
// the splice cannot tell an empty source from a full FIFO), instead of waiting on a FIFO that has room.
TEST_F(OutputStream, ASpliceFromASourceShortOfItsBytesFails) {
  for (const bool writer_open : {false, true}) {
    SCOPED_TRACE(writer_open ? "writing end open" : "writing end closed");
    auto [reader, pipe] = held_fifo();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const platform::fs::UniqueFd source(ends[0]);
    platform::fs::UniqueFd writing(ends[1]);
    ASSERT_EQ(::write(writing.get(), "short", 5), 5);
    if (!writer_open) writing.reset();
    auto spliced = start_splice(pipe, source.get(), 4096);
    run_until_ready(spliced);
    ASSERT_EQ(spliced.wait_for(0s), std::future_status::ready);
    const auto result = spliced.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "the pipe to splice from held less than it should");
    char buffer[16];
    EXPECT_EQ(::read(reader.get(), buffer, sizeof buffer), 5);
    std::filesystem::remove(path("held"));
  }
}

TEST_F(OutputStream, AWriteOrSpliceWhoseReaderGoesAwayFailsWithEpipeAndNoSignal) {
  const auto data = numbered_bytes(1 << 20);
  const auto source = pipe_holding(data.substr(0, 256 * 1024));
  const std::vector<std::pair<const char*, std::function<std::future<platform::Result<void>>(const StdioPipe&)>>>
      starts{
          {"write", [&](const StdioPipe& pipe) { return start_write(pipe, data); }},
          {"splice", [&](const StdioPipe& pipe) { return start_splice(pipe, source.get(), 256 * 1024); }},
      };
  for (const auto& [name, start_with] : starts) {
    SCOPED_TRACE(name);
    auto [reader, pipe] = held_fifo();
    auto written = start_with(pipe);
    platform::testing::drain(io_);
    ASSERT_NE(written.wait_for(0s), std::future_status::ready);
    char buffer[4096];
    ASSERT_GT(::read(reader.get(), buffer, sizeof buffer), 0);
    reader.reset();
    run_until_ready(written);
    ASSERT_EQ(written.wait_for(0s), std::future_status::ready);
    const auto result = written.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_errno(), EPIPE);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
    std::filesystem::remove(path("held"));
  }
}

}  // namespace
}  // namespace kelvo::shim::service::task
