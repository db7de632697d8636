#include "shim/service/task/output_stream.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"
#include "shim/service/task/forward.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;
using platform::Error;
using platform::Result;

// Where one stream's chunks go.
struct ChunkSink {
  ChunkSink(StdioPipe out, std::optional<throttle::Limiter> log_limiter, platform::async::BlockingPool& blocking_pool,
            platform::async::Clock& timer_clock)
      : pipe(std::move(out)), limiter(std::move(log_limiter)), pool(&blocking_pool), clock(&timer_clock) {}

  StdioPipe pipe;
  std::optional<throttle::Limiter> limiter;
  platform::async::BlockingPool* pool;
  platform::async::Clock* clock;
};

// At most this many chunks go to one write: as many as a stream queues.
constexpr std::size_t kMaxBatch = 64;

// Chunks gathered for one write: in memory, or bytes waiting in the stream's
// pipe. Never both at once, so that they go out in order.
struct Gathered {
  std::vector<PipeBytes> batch;
  std::size_t piped = 0;  // bytes
  std::size_t chunks = 0;
};

// Writes what `gathered` holds, leaving it empty; piped bytes come from `from`.
Awaitable<Result<void>> write_gathered(const ChunkSink& sink, Gathered& gathered, std::optional<int> from) {
  gathered.chunks = 0;
  if (gathered.piped > 0) co_return co_await sink.pipe.splice_from(*from, std::exchange(gathered.piped, 0));
  if (gathered.batch.empty()) co_return Result<void>();
  auto written = co_await sink.pipe.write(*sink.pool, std::move(gathered.batch));
  gathered.batch.clear();
  co_return written;
}

// Each chunk whole, after the limiter granted its length. Chunks that have
// arrived by the time one is written go with it in one write; a chunk the
// limiter holds back waits with every chunk before it written.
template <class Chunk>
Awaitable<Result<void>> copy_chunks(protocol::StreamReceiver<Chunk>& stream, const ChunkSink& sink) {
  // Into a FIFO, a large chunk's bytes go on from the socket through the stream's pipe, never copied here.
  const std::optional<int> from = sink.pipe.fifo() ? stream.pipe_bytes() : std::nullopt;
  Gathered gathered;
  for (;;) {
    protocol::TtrpcResult<std::optional<protocol::BytesChunk>> chunk = std::nullopt;
    if (gathered.chunks < kMaxBatch) chunk = stream.recv_queued_bytes();
    if (chunk && !*chunk) {
      // Nothing more has arrived (or the batch is full): what is gathered goes out before waiting for the next.
      if (auto written = co_await write_gathered(sink, gathered, from); !written) co_return written;
      chunk = co_await stream.recv_bytes();
      if (chunk && !*chunk) co_return Result<void>();
    }
    if (!chunk) {
      if (auto written = co_await write_gathered(sink, gathered, from); !written) co_return written;
      co_return std::unexpected(Error(chunk.error().to_string()));
    }
    const std::size_t offset = (*chunk)->offset();
    const std::size_t size = (*chunk)->size();
    if (size == 0) continue;
    if (sink.limiter && !sink.limiter->bucket->try_acquire(size)) {
      if (auto written = co_await write_gathered(sink, gathered, from); !written) co_return written;
      co_await throttled_acquire(*sink.limiter, size, *sink.clock);
    }
    const bool in_pipe = (*chunk)->in_pipe();
    if (in_pipe ? !gathered.batch.empty() : gathered.piped > 0) {
      if (auto written = co_await write_gathered(sink, gathered, from); !written) co_return written;
    }
    ++gathered.chunks;
    if (in_pipe) {
      gathered.piped += size;
      continue;
    }
    // Room for a whole batch at once, as a write takes the batch with its block.
    if (gathered.batch.capacity() == 0) gathered.batch.reserve(kMaxBatch);
    gathered.batch.emplace_back(std::move(**chunk).release(), offset, size);
  }
}

// One ReadExecOutput stream into its pipe, which closes when this ends.
Awaitable<Result<void>> read_exec_stream(TaskKey key, bool is_stderr, protocol::AgentClient agent, ChunkSink sink) {
  sr::ReadExecOutputRequest request;
  request.set_container_id(key.id);
  request.set_exec_id(key.exec);
  request.set_stream(is_stderr ? 1 : 0);
  auto stream = co_await agent.read_exec_output(protocol::Context(), request);
  if (!stream) co_return std::unexpected(Error(stream.error().to_string()));
  co_return co_await copy_chunks(*stream, sink);
}

// A stream task and the result it left, none when it did not run to its end.
struct StreamTask {
  StreamTask(platform::async::TaskHandle task, std::shared_ptr<std::optional<Result<void>>> result)
      : handle(std::move(task)), outcome(std::move(result)) {}

  platform::async::TaskHandle handle;
  std::shared_ptr<std::optional<Result<void>>> outcome;
};

StreamTask spawn_exec_stream(const platform::async::asio::any_io_executor& executor,
                             const platform::async::CancellationToken& streams, const OutputHandoff& handoff,
                             bool is_stderr, StdioPipe pipe) {
  auto outcome = std::make_shared<std::optional<Result<void>>>();
  auto copy =
      [outcome, key = handoff.key, is_stderr, agent = handoff.agent,
       sink = ChunkSink(std::move(pipe), handoff.limiter, *handoff.pool, *handoff.clock)]() mutable -> Awaitable<void> {
    *outcome = co_await read_exec_stream(std::move(key), is_stderr, std::move(agent), std::move(sink));
  };
  auto task = platform::async::spawn(executor, streams, is_stderr ? "exec stderr stream" : "exec stdout stream",
                                     std::move(copy));
  return StreamTask(std::move(task), std::move(outcome));
}

}  // namespace

Awaitable<void> throttled_acquire(const throttle::Limiter& limiter, std::uint64_t bytes,
                                  platform::async::Clock& clock) {
  if (limiter.bucket->try_acquire(bytes)) co_return;
  const auto started = clock.now();
  co_await limiter.bucket->acquire(bytes);
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - started).count();
  limiter.stats->count_wait(static_cast<std::uint64_t>(std::max<std::int64_t>(waited, 0)));
}

Awaitable<void> stream_logs(OutputHandoff handoff) {
  const auto key = handoff.key.display();
  log::info(kServiceLogTarget, "stream_logs: calling read_logs for {}", key);
  sr::ReadLogsRequest request;
  request.set_id(handoff.key.id);
  auto stream = co_await handoff.agent.read_logs(protocol::Context(), request);
  if (!stream) {
    log::error(kServiceLogTarget, "log streaming failed for {}: {}", key, stream.error().to_string());
    co_return;
  }
  log::info(kServiceLogTarget, "stream_logs: read_logs stream established for {}", key);
  const ChunkSink sink(handoff.stdout_pipe, handoff.limiter, *handoff.pool, *handoff.clock);
  auto copied = co_await copy_chunks(*stream, sink);
  if (!copied) {
    log::warn(kServiceLogTarget, "stream_logs: read_logs failed for {}: {}", key, copied.error().to_string());
    auto notice = co_await handoff.stdout_pipe.write(*handoff.pool, std::string(kLogsDisabledNotice));
    if (!notice) {
      log::error(kServiceLogTarget, "log streaming failed for {}: {}", key, notice.error().to_string());
      co_return;
    }
    log::info(kServiceLogTarget, "stream_logs: holding FIFO open for {} until container exits", key);
    using namespace boost::asio::experimental::awaitable_operators;
    if (handoff.exit) {
      co_await (exit_watch::wait(*handoff.exit) || handoff.process_exited.cancelled());
    } else {
      co_await handoff.process_exited.cancelled();
    }
  }
  log::info(kServiceLogTarget, "stream_logs: ended for {}", key);
}

Awaitable<void> stream_exec_output(OutputHandoff handoff, platform::async::CancellationToken streams) {
  const auto key = handoff.key.display();
  log::info(kServiceLogTarget, "stream_exec_output: calling read_exec_output for {}", key);
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<StreamTask> tasks;
  tasks.push_back(spawn_exec_stream(executor, streams, handoff, false, std::move(handoff.stdout_pipe)));
  if (handoff.stderr_pipe) {
    tasks.push_back(spawn_exec_stream(executor, streams, handoff, true, std::move(*handoff.stderr_pipe)));
  }
  handoff.stderr_pipe.reset();
  for (auto& task : tasks) {
    co_await task.handle.join();
    const auto& outcome = *task.outcome;
    if (!outcome || !*outcome) {
      // A stream not yet waited for goes on by itself.
      log::error(kServiceLogTarget, "exec output streaming failed for {}: {}", key,
                 outcome ? outcome->error().to_string() : std::string("the stream task did not complete"));
      co_return;
    }
  }
  log::info(kServiceLogTarget, "stream_exec_output: ended for {}", key);
}

}  // namespace kelvo::shim::service::task
