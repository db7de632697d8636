#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::fakes::jail_launcher {

// What the launcher was asked to do:
//   clavern --id ID --exec-file PATH --uid N --gid N --chroot-base-dir DIR
//           --netns PATH -- MONITOR-ARGS...
// Every flag is required exactly once (any order), and "--" must follow them.
struct LaunchPlan {
  std::string id;
  std::filesystem::path exec_file;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::filesystem::path chroot_base_dir;
  std::filesystem::path netns;
  std::vector<std::string> monitor_args;

  // chroot base / file name of the executable / id / "root".
  std::filesystem::path jail_root() const;
};

// `args` without the program name.
platform::Result<LaunchPlan> parse_launch_plan(std::span<const std::string> args);

}  // namespace kelvo::fakes::jail_launcher
