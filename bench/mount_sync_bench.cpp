// A sync pass over a 2000-entry tree on tmpfs beside the plainest walk that
// reads the same files: std::filesystem::recursive_directory_iterator. The
// pass opens every entry beneath its root without following links, reads
// on the blocking pool and hands each entry to a sink; the ratio of the two
// times is its price.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "shim/mount_sync/sync_pass.hpp"

namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace kelvo;
using shim::mount_sync::SyncEntry;

constexpr int kDirectories = 20;
constexpr int kFilesPerDirectory = 99;  // 20 + 20 * 99 = 2000 entries
constexpr std::size_t kFileBytes = 1024;

stdfs::path g_root;

// The tree, on a tmpfs of the program's own when it may mount one.
void make_tree() {
  std::string pattern = (stdfs::temp_directory_path() / "kelvo-bench-sync-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  g_root = pattern;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", g_root.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    std::fprintf(stderr, "note: no private tmpfs, the tree is on %s\n", g_root.c_str());
  }
  const std::string content(kFileBytes, 'x');
  for (int d = 0; d < kDirectories; ++d) {
    const stdfs::path dir = g_root / "src" / ("dir" + std::to_string(d));
    stdfs::create_directories(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) std::ofstream(dir / ("file" + std::to_string(f))) << content;
  }
}

class CountingSink final : public shim::mount_sync::EntrySink {
 public:
  std::size_t bytes = 0;
  std::size_t entries = 0;

  platform::Awaitable<platform::Result<void>> apply(const SyncEntry& entry) override {
    ++entries;
    if (const auto* file = std::get_if<SyncEntry::File>(&entry.value)) bytes += file->content.size();
    co_return platform::Result<void>{};
  }
};

void BM_SyncPass(benchmark::State& state) {
  asio::io_context io;
  platform::async::BlockingPool pool(2);
  auto root = std::make_shared<platform::fs::RootedDir>(g_root.string());
  auto sink = std::make_shared<CountingSink>();
  const std::string source = (g_root / "src").string();
  for (auto _ : state) {
    auto pass = asio::co_spawn(io, shim::mount_sync::sync_pass(sink, source, root, pool), asio::use_future);
    io.restart();
    while (pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    if (!pass.get()) state.SkipWithError("sync_pass failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sink->entries));
  state.SetBytesProcessed(static_cast<std::int64_t>(sink->bytes));
}
BENCHMARK(BM_SyncPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecursiveDirectoryIterator(benchmark::State& state) {
  std::size_t entries = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++entries;  // the source itself, as the pass counts it
    for (const auto& entry : stdfs::recursive_directory_iterator(g_root / "src")) {
      ++entries;
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in), {}};
      bytes += content.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(entries));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecursiveDirectoryIterator)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a mount namespace needs a single-threaded process.
  make_tree();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  stdfs::remove_all(g_root / "src", ignored);
  ::umount(g_root.c_str());
  stdfs::remove(g_root, ignored);
  return 0;
}
