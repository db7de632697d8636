#include "fakes/jail_launcher/launch_plan.hpp"

#include <gtest/gtest.h>

namespace kelvo::fakes::jail_launcher {
namespace {

std::vector<std::string> full_args() {
  return {"--id", "0123456789ab", "--exec-file", "/opt/bin/glowspindle", "--uid", "100042", "--gid", "100042",
          "--chroot-base-dir", "/var/lib/kelvo-sandbox", "--netns", "/var/run/netns/cni-1", "--",
          "--api-sock", "run/glowspindle.socket", "--enable-pci"};
}

TEST(LaunchPlan, ReadsTheLauncherArgumentsAndComputesTheJailRoot) {
  const auto args = full_args();
  const auto plan = parse_launch_plan(args);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->id, "0123456789ab");
  EXPECT_EQ(plan->exec_file, "/opt/bin/glowspindle");
  EXPECT_EQ(plan->uid, 100042u);
  EXPECT_EQ(plan->gid, 100042u);
  EXPECT_EQ(plan->netns, "/var/run/netns/cni-1");
  EXPECT_EQ(plan->monitor_args, (std::vector<std::string>{"--api-sock", "run/glowspindle.socket", "--enable-pci"}));
  EXPECT_EQ(plan->jail_root(), "/var/lib/kelvo-sandbox/glowspindle/0123456789ab/root");
}

TEST(LaunchPlan, RejectsEveryMalformedCommandLine) {
  // Each case edits the good command line: (index, replacement), or removes a pair with an empty replacement.
  struct Case {
    const char* what;
    std::size_t index;
    std::optional<std::string> replacement;  // nullopt: drop the flag and its value
  };
  const Case cases[] = {
      {"missing id", 0, std::nullopt},
      {"missing netns", 10, std::nullopt},
      {"uid not decimal", 5, "12a"},
      {"uid negative", 5, "-1"},
      {"gid beyond 32 bits", 7, "4294967296"},
      {"id with a slash", 1, "a/b"},
      {"id dot-dot", 1, ".."},
      {"relative exec file", 3, "glowspindle"},
      {"relative chroot base", 9, "var/lib"},
      {"empty netns", 11, ""},
      {"unknown flag", 10, "--net-ns"},
      {"repeated flag", 4, "--gid"},
  };
  for (const auto& c : cases) {
    auto args = full_args();
    if (c.replacement) {
      args[c.index] = *c.replacement;
    } else {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(c.index), args.begin() + static_cast<std::ptrdiff_t>(c.index) + 2);
    }
    EXPECT_FALSE(parse_launch_plan(args)) << c.what;
  }
  auto without_separator = full_args();
  without_separator.resize(12);
  EXPECT_FALSE(parse_launch_plan(without_separator));
}

}  // namespace
}  // namespace kelvo::fakes::jail_launcher
