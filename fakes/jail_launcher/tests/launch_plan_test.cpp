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
    const char* error;
    std::size_t index;
    std::optional<std::string> replacement;  // nullopt: drop the flag and its value
  };
  const Case cases[] = {
      {"--id is required", 0, std::nullopt},
      {"--netns is required", 10, std::nullopt},
      {"--uid: not a decimal 32-bit id: \"12a\"", 5, "12a"},
      {"--uid: not a decimal 32-bit id: \"-1\"", 5, "-1"},
      {"--gid: not a decimal 32-bit id: \"4294967296\"", 7, "4294967296"},
      {"--id: not a single path component: \"a/b\"", 1, "a/b"},
      {"--id: not a single path component: \"..\"", 1, ".."},
      {"not an absolute path: glowspindle", 3, "glowspindle"},
      {"not an absolute path: var/lib", 9, "var/lib"},
      {"--netns is required", 11, ""},
      {"unknown flag --net-ns", 10, "--net-ns"},
      {"repeated flag --gid", 4, "--gid"},
  };
  for (const auto& c : cases) {
    auto args = full_args();
    if (c.replacement) {
      args[c.index] = *c.replacement;
    } else {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(c.index), args.begin() + static_cast<std::ptrdiff_t>(c.index) + 2);
    }
    const auto plan = parse_launch_plan(args);
    ASSERT_FALSE(plan) << c.error;
    EXPECT_EQ(plan.error().to_string(), c.error);
  }
  auto without_separator = full_args();
  without_separator.resize(12);
  const auto plan = parse_launch_plan(without_separator);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().to_string(), "\"--\" before the monitor's arguments is required");
}

}  // namespace
}  // namespace kelvo::fakes::jail_launcher
