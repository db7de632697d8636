// A 256 MiB layer and its config streamed from a private registry into a
// private containerd by ingest_blob, next to `ctr content fetch` of the same
// image from the same registry into the same containerd and `skopeo copy` of
// it to an oci: directory, all in the same run, one round each at a time in
// a random order (the library's random interleaving of repetitions), so that
// a change of a busy machine lands on every side alike; the ratios come from
// the medians. Content is removed between rounds and containerd's garbage
// collected, so that every round writes every byte. Also measured: SHA-256 of
// 256 MiB in 1 MiB updates through the bindings (past a few blocks, the size
// of an update does not change the cost per byte), printed as the digest's share of the ingest's time; the growth of
// this process's peak RSS during an ingest beside ctr's maximum RSS for its
// fetch; and the CPU time of this process during an ingest (all its threads)
// beside ctr's. The ingest runs as in the CRI proxy: on a runtime of one
// thread per CPU, with the shim's malloc settings. Needs root (containerd).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/ratio_reporter.hpp"
#include "containerd/connection.hpp"
#include "containerd/content_ingest.hpp"
#include "containerd/leases.hpp"
#include "containerd/request_metadata.hpp"
#include "crypto/bindings/digest.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/client.hpp"
#include "platform/memory/malloc_thresholds.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/oci_archive.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"
#include "registry/registry_client.hpp"

namespace {

namespace testing = kelvo::platform::testing;
namespace containerd = kelvo::containerd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLayerSize = 256 << 20;
constexpr int kRounds = 5;
constexpr std::string_view kRepository = "bench";
constexpr std::string_view kLease = "kelvo-bench-lease";
// Made and removed at once, with a synchronous garbage collection.
constexpr std::string_view kCollectLease = "kelvo-bench-collect";
constexpr auto kLimit = std::chrono::minutes(5);

template <class T>
T must(kelvo::platform::Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().to_string()));
  return std::move(*result);
}

struct Blob {
  std::string digest;
  std::uint64_t size = 0;
};

// The registry with the image, containerd with a lease, shared by every benchmark.
struct Peers {
  Peers() {
    registry = must(testing::PrivateRegistry::start(), "start docker-registry");
    std::string layer_bytes(kLayerSize, '\0');
    std::mt19937_64 generator(7);
    for (std::size_t at = 0; at < layer_bytes.size(); at += sizeof(std::uint64_t)) {
      const auto word = generator();
      std::memcpy(layer_bytes.data() + at, &word, sizeof(word));
    }
    const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    layer = {must(registry->push_blob(kRepository, layer_bytes), "push layer"), layer_bytes.size()};
    layer_bytes = std::string();
    config_blob = {must(registry->push_blob(kRepository, config), "push config"), config.size()};
    const auto manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},"layers":[{{"mediaType":"{}","digest":"{}","size":{}}}]}})",
        testing::kOciManifest, config_blob.digest, config_blob.size, testing::kOciLayerTar, layer.digest, layer.size);
    manifest_digest = must(registry->push_manifest(kRepository, "v1", testing::kOciManifest, manifest), "push manifest");

    containerd_peer = must(testing::PrivateContainerd::start(), "start containerd");
    auto connected = testing::run(io, containerd::Connection::connect(pool, containerd_peer->grpc_address()), kLimit);
    if (!connected) throw std::runtime_error("connect to containerd: " + connected.error().to_string());
    connection.emplace(std::move(*connected));
    const std::map<std::string, std::string> no_labels;
    if (!testing::run(io, containerd::create_lease(*connection, containerd::kK8sNamespace, kLease, no_labels))) {
      throw std::runtime_error("create the lease");
    }
    runtime = must(kelvo::platform::async::Runtime::build(std::max(1u, std::thread::hardware_concurrency())),
                   "build the runtime");
  }

  std::string image() const { return fmt::format("{}/{}:v1", registry->host(), kRepository); }

  // Removes the image's blobs from containerd, so that the next round fetches them all. A blob
  // removed from the namespace stays on disk until containerd collects garbage, and a write of a
  // blob still on disk ends at once with "already exists": the collection runs here, synchronously.
  void remove_content() const {
    const std::string ns(containerd::kK8sNamespace);
    must(containerd_peer->ctr({"-n", ns, "content", "rm", config_blob.digest, layer.digest, manifest_digest}),
         "ctr content rm");
    must(containerd_peer->ctr({"-n", ns, "leases", "create", "--id", std::string(kCollectLease)}),
         "ctr leases create");
    must(containerd_peer->ctr({"-n", ns, "leases", "rm", "--sync", std::string(kCollectLease)}),
         "ctr leases rm --sync");
    for (const Blob& blob : {config_blob, layer}) {
      const auto file = containerd_peer->dir() / "root" / "io.containerd.content.v1.content" / "blobs" / "sha256" /
                        blob.digest.substr(std::string_view("sha256:").size());
      if (std::filesystem::exists(file)) throw std::runtime_error(fmt::format("{} is still on disk", blob.digest));
    }
  }

  boost::asio::io_context io;
  kelvo::platform::async::BlockingPool pool{1};
  std::unique_ptr<testing::PrivateRegistry> registry;
  std::unique_ptr<testing::PrivateContainerd> containerd_peer;
  std::optional<containerd::Connection> connection;
  // Where the ingest runs, as the CRI proxy's tasks do.
  std::unique_ptr<kelvo::platform::async::Runtime> runtime;
  Blob layer;
  Blob config_blob;
  std::string manifest_digest;
};

Peers& peers() {
  static Peers shared;
  return shared;
}

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  throw std::runtime_error(fmt::format("no {} in /proc/self/status", field));
}

// Resets the peak RSS to the current RSS.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measured {
  double seconds = 0;
  long max_rss_kib = 0;
  double cpu_seconds = 0;
};

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// User and system time of this process so far, all threads.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// Runs `argv` to its end with its output discarded; its wall time and maximum RSS.
Measured run_measured(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(fmt::format("spawn {}: {}", argv[0], std::strerror(spawned)));
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} failed", fmt::join(argv, " ")));
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss,
          seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

void BM_Ingest(benchmark::State& state) {
  auto& shared = peers();
  // https on plain TCP to the loopback registry: the URLs stay the production ones.
  const auto tcp = kelvo::platform::http::tcp_connector();
  long growth_kib = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    shared.remove_content();
    reset_peak_rss();
    const long before = status_kib("VmRSS");
    const double cpu_before = own_cpu_seconds();
    const auto start = Clock::now();
    for (const Blob& blob : {shared.config_blob, shared.layer}) {
      auto ingested = shared.runtime->block_on(kelvo::registry::RegistryClient::ingest_blob(
          shared.image(), blob.digest, std::string(kLease), blob.size, nullptr, *shared.connection,
          kelvo::platform::async::real_clock(), kelvo::platform::http::Connectors(tcp, tcp)));
      if (!ingested) throw std::runtime_error(ingested.error().to_string());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpu_seconds += own_cpu_seconds() - cpu_before;
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024;
  state.counters["cpu_s"] = cpu_seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLayerSize));
}

void BM_CtrContentFetch(benchmark::State& state) {
  auto& shared = peers();
  long max_rss_kib = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    shared.remove_content();
    const auto measured =
        run_measured({testing::PrivateContainerd::kCtrBinary, "--address", shared.containerd_peer->grpc_address(),
                      "-n", std::string(containerd::kK8sNamespace), "content", "fetch", "--plain-http",
                      shared.image()});
    state.SetIterationTime(measured.seconds);
    max_rss_kib = std::max(max_rss_kib, measured.max_rss_kib);
    cpu_seconds += measured.cpu_seconds;
  }
  state.counters["ctr_max_rss_MiB"] = static_cast<double>(max_rss_kib) / 1024;
  state.counters["cpu_s"] = cpu_seconds / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLayerSize));
}

void BM_SkopeoCopy(benchmark::State& state) {
  auto& shared = peers();
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kelvo-bench-oci-{}", ::getpid());
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    const auto measured = run_measured({testing::PrivateRegistry::kSkopeoBinary, "--insecure-policy", "copy",
                                        "--src-tls-verify=false", "docker://" + shared.image(),
                                        fmt::format("oci:{}:v1", dir.string())});
    state.SetIterationTime(measured.seconds);
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLayerSize));
}

// The digest the ingest computes, alone: what the portable code costs of its time.
void BM_Digest(benchmark::State& state) {
  std::string piece(containerd::kWritePieceSize, '\0');
  std::mt19937_64 generator(7);
  for (char& byte : piece) byte = static_cast<char>(generator());
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  for (auto _ : state) {
    const auto start = Clock::now();
    kelvo::crypto::bindings::DigestContext context(kelvo::crypto::bindings::digest::kSha256);
    for (std::size_t done = 0; done < kLayerSize; done += piece.size()) context.update(bytes);
    auto digest = std::move(context).finish();
    benchmark::DoNotOptimize(digest);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLayerSize));
}

BENCHMARK(BM_Ingest)->Iterations(1)->Repetitions(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CtrContentFetch)->Iterations(1)->Repetitions(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkopeoCopy)->Iterations(1)->Repetitions(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Digest)->Iterations(1)->Repetitions(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kelvo::platform::memory::set_malloc_thresholds();
  // Rounds of every side take turns; a later argument may still turn it off.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Goals: at most 1.5 against ctr on x86_64, where the digest is portable code; a peak RSS growth
  // under 32 MiB (in the counters, beside the CPU times).
  bool complete = reporter.print_ratio("ingest / ctr content fetch", "BM_Ingest", "BM_CtrContentFetch");
  complete = reporter.print_ratio("digest share of the ingest", "BM_Digest", "BM_Ingest") && complete;
  complete = reporter.print_ratio("ingest / skopeo copy", "BM_Ingest", "BM_SkopeoCopy") && complete;
  benchmark::Shutdown();
  return complete ? 0 : 1;
}
