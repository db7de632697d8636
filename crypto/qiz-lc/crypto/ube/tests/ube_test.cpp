// Fork and VM-snapshot detection: the process-wide detectors across a real
// fork, and the combined generation over a scripted fork generation and a
// file playing the VM generation device.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace {

using qiz::lc::ube::UbeGeneration;
using qiz::lc::ube::VmGeneration;

std::atomic<std::uint64_t> fork_generation = 1;
std::uint64_t fake_fork_generation() { return fork_generation; }

struct Generations {
  std::uint64_t fork = 0;
  std::uint64_t combined = 0;
  int combined_ok = 0;
};

Generations now() {
  Generations g;
  g.fork = CRYPTO_get_fork_ube_generation();
  g.combined_ok = CRYPTO_get_ube_generation_number(&g.combined);
  return g;
}

// Some kernels and emulators accept any advice; there detection is off.
bool fork_detection_available() { return CRYPTO_get_fork_ube_generation() != 0; }

TEST(QizLcUbe, WithoutForkDetectionNothingIsAvailable) {
  if (fork_detection_available()) {
    GTEST_SKIP() << "fork detection works here";
  }
  std::uint64_t out = 7;
  EXPECT_EQ(CRYPTO_get_ube_generation_number(&out), 0);
  EXPECT_EQ(CRYPTO_get_ube_generation_number(&out), 0);
}

TEST(QizLcUbe, ChildSeesTheNextGenerationAndTheParentKeepsItsOwn) {
  if (!fork_detection_available()) {
    GTEST_SKIP() << "no MADV_WIPEONFORK";
  }
  const Generations before = now();
  ASSERT_EQ(before.combined_ok, 1);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Generations first = now();
    const Generations second = now();
    const Generations seen[2] = {first, second};
    _exit(write(pipe_fds[1], seen, sizeof seen) == sizeof seen ? 0 : 1);
  }
  Generations seen[2];
  ASSERT_EQ(read(pipe_fds[0], seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  for (const Generations& g : seen) {
    EXPECT_EQ(g.fork, before.fork + 1);
    EXPECT_EQ(g.combined_ok, 1);
    EXPECT_EQ(g.combined, before.combined + 1);
  }
  const Generations after = now();
  EXPECT_EQ(after.fork, before.fork);
  EXPECT_EQ(after.combined, before.combined);
}

TEST(QizLcUbe, NullOutIsAnError) {
  ERR_clear_error();
  EXPECT_EQ(CRYPTO_get_ube_generation_number(nullptr), 0);
  EXPECT_EQ(ERR_peek_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER));
  ERR_clear_error();
}

TEST(QizLcSysgenid, AbsentDeviceCountsAsGenerationZero) {
  EXPECT_STREQ(CRYPTO_get_sysgenid_path(), "/dev/sysgenid");
  VmGeneration vm("/nonexistent/sysgenid");
  std::uint32_t value = 9;
  EXPECT_FALSE(vm.supported());
  EXPECT_EQ(vm.get(&value), 1);
  EXPECT_EQ(value, 0u);
  UbeGeneration ube(fake_fork_generation, vm);
  fork_generation = 1;
  std::uint64_t generation = 9;
  ASSERT_EQ(ube.get(&generation), 1);
  EXPECT_EQ(generation, 0u);
  fork_generation = 2;  // only forks move it
  ASSERT_EQ(ube.get(&generation), 1);
  EXPECT_EQ(generation, 1u);
}

TEST(QizLcSysgenid, UnmappableDeviceMakesDetectionUnavailableForGood) {
  VmGeneration vm("/");  // exists, but a directory cannot be mapped
  std::uint32_t value = 9;
  EXPECT_TRUE(vm.supported());
  EXPECT_EQ(vm.get(&value), 0);
  EXPECT_EQ(value, 0u);
  UbeGeneration ube(fake_fork_generation, vm);
  fork_generation = 1;
  std::uint64_t generation = 0;
  EXPECT_EQ(ube.get(&generation), 0);
  EXPECT_EQ(ube.get(&generation), 0);
}

TEST(QizLcSysgenid, LostForkDetectionIsSticky) {
  VmGeneration vm("/nonexistent/sysgenid");
  UbeGeneration ube(fake_fork_generation, vm);
  fork_generation = 1;
  std::uint64_t generation = 0;
  ASSERT_EQ(ube.get(&generation), 1);
  fork_generation = 0;
  EXPECT_EQ(ube.get(&generation), 0);
  fork_generation = 1;
  EXPECT_EQ(ube.get(&generation), 0);
}

class CounterFile {
 public:
  CounterFile() : path_((std::filesystem::temp_directory_path() / ("sysgenid." + std::to_string(getpid()))).string()) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    std::fclose(file);
  }
  ~CounterFile() { std::filesystem::remove(path_); }

  const char* path() const { return path_.c_str(); }
  void write(std::uint32_t value) {
    std::FILE* file = std::fopen(path_.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::fwrite(&value, sizeof value, 1, file), 1u);
    EXPECT_EQ(std::fclose(file), 0);
  }

 private:
  std::string path_;
};

TEST(QizLcSysgenid, SnapshotRestoreBumpsTheGenerationOnceForAllThreads) {
  CounterFile counter;
  counter.write(5);
  VmGeneration vm(counter.path());
  std::uint32_t value = 0;
  ASSERT_EQ(vm.get(&value), 1);
  EXPECT_EQ(value, 5u);
  UbeGeneration ube(fake_fork_generation, vm);
  fork_generation = 1;
  std::uint64_t start = 0;
  ASSERT_EQ(ube.get(&start), 1);
  counter.write(6);
  std::vector<std::uint64_t> seen(8, 0);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&ube, &slot] { ube.get(&slot); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(seen, std::vector<std::uint64_t>(8, start + 1));
}

}  // namespace
