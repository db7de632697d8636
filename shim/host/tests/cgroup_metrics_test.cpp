/*
 * Builds made-up cgroup v2 directories in a temporary host tree, runs read_cgroup_metrics on them
 * and checks the protobuf message that comes back. The fixture's metrics_of turns a map of file
 * names to contents into one directory and returns the parsed result, so a case is just its files
 * and the expected fields. The checks draw two lines: which files must be readable for a part to
 * be present at all, and which bad values inside a readable file merely leave a field at zero. The
 * last two tests call the helpers parse_limit_value and read_file_in_dir directly.
 */
#include "shim/host/cgroup_metrics.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"
#include "shim/host/cgroup_files.hpp"

namespace kelvo::shim::host {
namespace {

namespace v2 = ::io::containerd::cgroups::v2;

// A cgroup directory holding exactly the files a case gives.
class SandboxMetricsCgroupFiles : public ::testing::Test {
 protected:
  // Each call writes into a directory of its own (case1, case2 and so on), so files from an
  // earlier case in the same test cannot leak into a later one.
  v2::Metrics metrics_of(const std::map<std::string, std::string>& files) {
    const std::string dir = fmt::format("/sys/fs/cgroup/case{}", ++cases_);
    for (const auto& [name, content] : files) tree_.holds(dir + "/" + name, content);
    // Written for an empty map too, so the "no files" case reads a directory that exists but holds
    // no metric files.
    tree_.holds(dir + "/cgroup.procs", "");
    return read_cgroup_metrics(tree_.paths()(dir));
  }

  platform::testing::HostTree tree_;
  int cases_ = 0;
};

TEST_F(SandboxMetricsCgroupFiles, FillsEachPartFromItsFiles) {
  const auto metrics = metrics_of({
      {"pids.current", "7\n"},
      {"pids.max", "max\n"},
      {"cpu.stat", "usage_usec 100\nuser_usec 60\r\nsystem_usec 40\nnr_periods 5\nnr_throttled 2\n"
                   "throttled_usec 9\nnr_bursts 3\nusage_usec 101\n"},
      {"memory.current", " 4096 \n"},
      {"memory.max", "max\n"},
      {"memory.swap.max", "8192\n"},
      {"memory.stat", "anon 10\nfile 20\nslab_reclaimable +30\nthp_collapse_alloc 31\nworkingset_refault 5\n"
                      "workingset_refault_anon 99\nzswap 1\n"},
      {"memory.events", "low 1\nhigh 2\nmax 3\noom 4\noom_kill 5\noom_group_kill 6\n"},
      {"io.stat", "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6\n8:x rbytes=9\n"
                  "253:1 rbytes=bad wios=7 other\n"},
  });

  EXPECT_EQ(metrics.pids().current(), 7u);
  // "max" means no limit and is reported as 0, so a reader of the message cannot tell it from a
  // limit of 0.
  EXPECT_EQ(metrics.pids().limit(), 0u);
  const auto& cpu = metrics.cpu();
  EXPECT_EQ(cpu.usage_usec(), 101u);  // a repeated name overwrites
  // The line ends in "\r\n"; the carriage return must not spoil the number.
  EXPECT_EQ(cpu.user_usec(), 60u);
  EXPECT_EQ(cpu.system_usec(), 40u);
  EXPECT_EQ(cpu.nr_periods(), 5u);
  EXPECT_EQ(cpu.nr_throttled(), 2u);
  EXPECT_EQ(cpu.throttled_usec(), 9u);
  // cpu.stat does give "nr_bursts 3", but the field stays at 0 because that name is not taken
  // over.
  EXPECT_EQ(cpu.nr_bursts(), 0u);
  EXPECT_FALSE(cpu.has_psi());
  const auto& memory = metrics.memory();
  // The file holds " 4096 \n": blanks on both sides are trimmed before parsing.
  EXPECT_EQ(memory.usage(), 4096u);
  EXPECT_EQ(memory.usage_limit(), 0u);
  EXPECT_EQ(memory.swap_limit(), 8192u);
  EXPECT_EQ(memory.anon(), 10u);
  EXPECT_EQ(memory.file(), 20u);
  // Written as "+30"; a single leading plus sign is accepted.
  EXPECT_EQ(memory.slab_reclaimable(), 30u);
  EXPECT_EQ(memory.thp_collapse_alloc(), 31u);
  // A deprecated field: read through reflection.
  EXPECT_EQ(memory.GetReflection()->GetUInt64(memory, memory.GetDescriptor()->FindFieldByName("workingset_refault")), 5u);
  EXPECT_EQ(memory.workingset_refault_anon(), 0u);  // not a name this reads
  EXPECT_EQ(memory.max_usage(), 0u);
  EXPECT_EQ(metrics.memory_events().oom(), 4u);
  EXPECT_EQ(metrics.memory_events().oom_kill(), 5u);
  // The file says "max 3", yet only oom and oom_kill are expected to be carried over here.
  EXPECT_EQ(metrics.memory_events().max(), 0u);
  // Three lines go in and two entries come out: "8:x" has no numeric minor, so its whole line is
  // dropped, including the valid rbytes=9.
  ASSERT_EQ(metrics.io().usage_size(), 2);
  const auto& first = metrics.io().usage(0);
  EXPECT_EQ(std::tuple(first.major(), first.minor(), first.rbytes(), first.wbytes(), first.rios(), first.wios()),
            std::tuple(8u, 0u, 1u, 2u, 3u, 4u));
  // A bad pair costs only itself: "rbytes=bad" leaves 0 and "other" has no "=", while wios=7 on
  // the same line is still read.
  const auto& second = metrics.io().usage(1);
  EXPECT_EQ(std::tuple(second.major(), second.minor(), second.rbytes(), second.wios()), std::tuple(253u, 1u, 0u, 7u));
  EXPECT_TRUE(metrics.hugetlb().empty());
  EXPECT_FALSE(metrics.has_rdma());
}

// Presence differs by part. Memory needs a numeric memory.current, so "max" there drops a valid
// memory.stat as well; pids is present with pids.max alone; cpu is present as soon as cpu.stat can
// be read, even when empty; io needs at least one line with a parsable device.
TEST_F(SandboxMetricsCgroupFiles, MissingOrBadFilesLeaveTheirPartAbsentOrZero) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::function<void(const v2::Metrics&)> check;
  };
  const Case cases[] = {
      {"no files", {}, [](const v2::Metrics& m) { EXPECT_EQ(m.ByteSizeLong(), 0u); }},
      {"memory.current of max", {{"memory.current", "max"}, {"memory.stat", "anon 1\n"}},
       [](const v2::Metrics& m) { EXPECT_FALSE(m.has_memory()); }},
      {"memory.current of garbage", {{"memory.current", "12kB\n"}}, [](const v2::Metrics& m) { EXPECT_FALSE(m.has_memory()); }},
      {"empty memory.current", {{"memory.current", "\n"}}, [](const v2::Metrics& m) { EXPECT_FALSE(m.has_memory()); }},
      {"bad values", {{"memory.current", "1"}, {"memory.stat", "anon x\nfile\nfile 3\n"}, {"cpu.stat", "usage_usec -1\nuser_usec 2 3\n"}},
       [](const v2::Metrics& m) {
         ASSERT_TRUE(m.has_memory());
         EXPECT_EQ(m.memory().anon(), 0u);
         // The bare "file" line has no value and is skipped, so the later "file 3" still counts.
         EXPECT_EQ(m.memory().file(), 3u);
         ASSERT_TRUE(m.has_cpu());
         EXPECT_EQ(m.cpu().usage_usec(), 0u);
         // From "user_usec 2 3" the first value is taken and the rest of the line ignored.
         EXPECT_EQ(m.cpu().user_usec(), 2u);
       }},
      {"empty io.stat", {{"io.stat", ""}}, [](const v2::Metrics& m) { EXPECT_FALSE(m.has_io()); }},
      {"io.stat of unparsable devices", {{"io.stat", "8 rbytes=1\n8:0x rbytes=1\n:1 rbytes=1\n"}},
       [](const v2::Metrics& m) { EXPECT_FALSE(m.has_io()); }},
      {"pids.max alone", {{"pids.max", "64\n"}},
       [](const v2::Metrics& m) {
         ASSERT_TRUE(m.has_pids());
         EXPECT_EQ(m.pids().current(), 0u);
         EXPECT_EQ(m.pids().limit(), 64u);
       }},
      {"not UTF-8", {{"cpu.stat", "usage_usec 5\n\xff\n"}}, [](const v2::Metrics& m) { EXPECT_FALSE(m.has_cpu()); }},
      {"empty cpu.stat", {{"cpu.stat", ""}}, [](const v2::Metrics& m) { EXPECT_TRUE(m.has_cpu()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(metrics_of(c.files));
  }
}

TEST(SandboxMetricsCgroupValues, LimitsReadAsZeroUnlessANumberIsGiven) {
  EXPECT_EQ(parse_limit_value(std::nullopt), 0u);
  EXPECT_EQ(parse_limit_value(""), 0u);
  EXPECT_EQ(parse_limit_value(" max\n"), 0u);
  EXPECT_EQ(parse_limit_value("\t1048576\n"), 1048576u);
  EXPECT_EQ(parse_limit_value("-1"), 0u);
  // This is above 18446744073709551615, the largest 64-bit value; it must give 0 and neither wrap
  // nor saturate.
  EXPECT_EQ(parse_limit_value("99999999999999999999"), 0u);
}

TEST(SandboxMetricsCgroupValues, ReadFileInDirWantsUtf8) {
  platform::testing::HostTree tree;
  tree.holds("/cg/good", "anon 1\n\xc3\xa9\n");
  // 0xc3 opens a two-byte UTF-8 sequence, but a newline follows instead of the second byte, so the
  // whole file is refused.
  tree.holds("/cg/bad", "anon \xc3\n");
  const auto dir = tree.paths()("/cg");
  EXPECT_EQ(read_file_in_dir(dir, "good").value_or("<error>"), "anon 1\n\xc3\xa9\n");
  EXPECT_FALSE(read_file_in_dir(dir, "bad"));
  EXPECT_FALSE(read_file_in_dir(dir, "missing"));
}

}  // namespace
}  // namespace kelvo::shim::host
