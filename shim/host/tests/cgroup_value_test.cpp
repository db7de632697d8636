/*
 * Checks read_value_file, which looks up one named counter in a memory.events style file: a
 * missing or unparsable line is a successful 0, while a file that cannot be read is an error.
 */
#include "shim/host/cgroup_value.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"

namespace kelvo::shim::host {
namespace {

TEST(OomWatch, MemoryEventsCountsReadAsZeroUnlessTheirLineParses) {
  struct Case {
    std::string content;
    std::uint64_t count;
  };
  // The two largest numbers sit on either side of the 64-bit limit: 18446744073709551615 is
  // returned as it is, one more gives 0.
  const Case cases[] = {
      {"low 0\nhigh 0\nmax 4\noom 2\noom_kill 2\noom_group_kill 0\n", 2},
      {"oom_kill\t7\noom_kill +9 \n", 9},  // only "oom_kill " with its blank starts the line
      {"oom_group_kill 5\n", 0},
      {"oom_kill many\noom_kill 3\n", 0},  // the first such line counts
      {"oom_kill -1\n", 0},
      {"oom_kill ++1\n", 0},
      {"oom_kill 18446744073709551616\n", 0},
      {"oom_kill 18446744073709551615", 18446744073709551615u},
      {"", 0},
  };
  platform::testing::HostTree tree;
  const auto file = tree.paths()("/sys/fs/cgroup/memory.events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Replaces the content left by the previous case, since all cases share one path.
    tree.holds("/sys/fs/cgroup/memory.events", c.content);
    const auto count = read_value_file(file, "oom_kill");
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, c.count);
  }
  EXPECT_FALSE(read_value_file(tree.paths()("/sys/fs/cgroup/missing/memory.events"), "oom_kill"));
}

}  // namespace
}  // namespace kelvo::shim::host
