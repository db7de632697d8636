// Container output through the shim: 256 MiB from the guest agent stand-in's
// ReadLogs stream, through the output task, into a host FIFO drained by a
// reader, beside `cat` of a 256 MiB file into the same FIFO with the same
// reader. Each case reports both rates and their ratio, ratio_to_cat, as the
// median (and range) of 21 runs, each of both sides.
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "fakes/guest_agent/testing/agent_process.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/sigpipe.hpp"
#include "platform/memory/malloc_thresholds.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/fifo_reader.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/socket.hpp"
#include "shim/service/task/output_stream.hpp"
#include "shim/throttle/throttle.hpp"
#include "shim/throttle/throttle_limiters.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kelvo;
using platform::testing::FifoReader;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = std::uint64_t{256} << 20;
constexpr int kRuns = 21;
constexpr auto kReaderDeadline = std::chrono::seconds(60);

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One case's peers: the agent stand-in generating the output, a connection
// to it, the blocking pool, and the file that `cat` copies.
class OutputPath {
 public:
  explicit OutputPath(std::uint64_t chunk)
      : chunk_(chunk),
        dir_(platform::testing::make_temp_dir("kelvo-bench-output")),
        agent_(fakes::guest_agent::testing::AgentProcess::start(io_, dir_ / "agent.sock",
                                                                R"({"ReadLogs": {"generate": {"bytes": )" +
                                                                    std::to_string(kBytes) + R"(, "chunk": )" +
                                                                    std::to_string(chunk) + "}}}",
                                                                dir_ / "agent.jsonl")),
        client_(connect()) {
    const std::string block(1 << 20, 'x');
    platform::fs::UniqueFd file(::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    for (std::uint64_t written = 0; written < kBytes; written += block.size()) {
      if (!platform::fs::write_all(file.get(), block)) std::abort();
    }
  }
  ~OutputPath() {
    agent_.kill();
    stdfs::remove_all(dir_);
  }

  std::uint64_t chunk() const { return chunk_; }

  // Seconds until the reader has all of the guest's output.
  double through_shim(const std::optional<shim::throttle::Limiter>& limiter) {
    FifoReader reader(dir_ / "out", FifoReader::Keep::CountOnly);
    const auto start = Clock::now();
    auto pipe = platform::testing::run(
        io_,
        shim::service::task::open_stdio_pipe(shim::service::task::PipeOpening(pool_, platform::async::real_clock(), {},
                                                                              platform::async::real_clock().now()),
                                             reader.path().native()));
    if (!pipe) std::abort();
    shim::service::task::OutputHandoff handoff(shim::service::task::TaskKey("c1", ""), client_, std::move(*pipe),
                                               std::nullopt, limiter, pool_, platform::async::real_clock());
    platform::testing::run(io_, shim::service::task::stream_logs(std::move(handoff)), kReaderDeadline);
    return finish(reader, start);
  }

  // Seconds until the reader has all of the file that `cat` copies.
  double through_cat() {
    FifoReader reader(dir_ / "out", FifoReader::Keep::CountOnly);
    const auto start = Clock::now();
    platform::fs::UniqueFd fifo(::open(reader.path().c_str(), O_WRONLY | O_CLOEXEC));
    platform::process::Command command({"cat", source().native()});
    command.out = platform::process::Stdio::fd(fifo.get());
    auto child = platform::process::spawn(io_.get_executor(), command);
    if (!child) std::abort();
    fifo.reset();
    if (!platform::testing::run(io_, child->wait(), kReaderDeadline)) std::abort();
    return finish(reader, start);
  }

 private:
  protocol::AgentClient connect() {
    auto socket =
        platform::testing::run(io_, platform::ttrpc::connect_unix(io_.get_executor(), (dir_ / "agent.sock").native()));
    if (!socket) std::abort();
    return protocol::AgentClient(platform::ttrpc::Client(std::move(*socket)));
  }

  stdfs::path source() const { return dir_ / "source"; }

  static double finish(const FifoReader& reader, Clock::time_point start) {
    if (!reader.wait_ended(kReaderDeadline) || reader.size() != kBytes) std::abort();
    return seconds_since(start);
  }

  std::uint64_t chunk_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{4};
  stdfs::path dir_;
  fakes::guest_agent::testing::AgentProcess agent_;
  protocol::AgentClient client_;
};

void report(benchmark::State& state, double shim_seconds, double cat_seconds) {
  const double mib = static_cast<double>(kBytes >> 20) * static_cast<double>(state.iterations());
  state.counters["shim_MiB_per_s"] = mib / shim_seconds;
  state.counters["cat_MiB_per_s"] = mib / cat_seconds;
  state.counters["ratio_to_cat"] = cat_seconds / shim_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes) * state.iterations());
}

// The peers of the case that ran last, which its repetitions share.
std::optional<OutputPath> current_path;

OutputPath& path_for(std::uint64_t chunk) {
  if (!current_path || current_path->chunk() != chunk) {
    current_path.reset();
    current_path.emplace(chunk);
  }
  return *current_path;
}

void run_case(benchmark::State& state, const std::optional<shim::throttle::Limiter>& limiter) {
  OutputPath& path = path_for(static_cast<std::uint64_t>(state.range(0)));
  double shim_seconds = 0;
  double cat_seconds = 0;
  for (auto _ : state) {
    cat_seconds += path.through_cat();
    const double seconds = path.through_shim(limiter);
    shim_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  report(state, shim_seconds, cat_seconds);
}

void BM_OutputPath(benchmark::State& state) { run_case(state, std::nullopt); }

// The same with a log limiter far above the stream's rate: the price of consulting it.
void BM_OutputPathLimited(benchmark::State& state) {
  shim::throttle::ThrottleRegistry registry;
  run_case(state, shim::throttle::new_log_limiter(registry, std::uint64_t{64} << 30, platform::async::real_clock()));
}

// One run of both sides per repetition; the figures are the runs' median, least and greatest.
void each_a_run(benchmark::internal::Benchmark* bench) {
  const auto least = [](const std::vector<double>& runs) { return *std::ranges::min_element(runs); };
  const auto greatest = [](const std::vector<double>& runs) { return *std::ranges::max_element(runs); };
  bench->Iterations(1)
      ->Repetitions(kRuns)
      ->ComputeStatistics("min", least)
      ->ComputeStatistics("max", greatest)
      ->ReportAggregatesOnly(true)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_OutputPath)->Arg(65536)->Arg(4096)->Apply(each_a_run);
BENCHMARK(BM_OutputPathLimited)->Arg(65536)->Apply(each_a_run);

}  // namespace

int main(int argc, char** argv) {
  // This process plays the shim, whose main starts with the same settings.
  kelvo::platform::memory::set_malloc_thresholds();
  kelvo::platform::fs::ignore_sigpipe();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  current_path.reset();
  benchmark::Shutdown();
  return 0;
}
