#include "fakes/jail_launcher/launch_plan.hpp"

#include <charconv>

#include "fakes/vm_monitor/options.hpp"

namespace kelvo::fakes::jail_launcher {

namespace {

platform::Result<std::uint32_t> parse_id_number(const std::string& flag, const std::string& text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
    return std::unexpected(platform::Error("--" + flag + ": not a decimal 32-bit id: \"" + text + "\""));
  }
  return value;
}

}  // namespace

std::filesystem::path LaunchPlan::jail_root() const {
  return chroot_base_dir / exec_file.filename() / id / "root";
}

platform::Result<LaunchPlan> parse_launch_plan(std::span<const std::string> args) {
  const std::set<std::string> flags = {"id", "exec-file", "uid", "gid", "chroot-base-dir", "netns"};
  auto options = vm_monitor::parse_options(args, flags, {});
  if (!options) return std::unexpected(std::move(options.error()));
  for (const auto& flag : flags) {
    const auto value = options->values.find(flag);
    if (value == options->values.end() || value->second.empty()) {
      return std::unexpected(platform::Error("--" + flag + " is required"));
    }
  }
  if (!options->has_separator) return std::unexpected(platform::Error("\"--\" before the monitor's arguments is required"));

  LaunchPlan plan;
  plan.id = options->values.at("id");
  if (plan.id == "." || plan.id == ".." || plan.id.find('/') != std::string::npos) {
    return std::unexpected(platform::Error("--id: not a single path component: \"" + plan.id + "\""));
  }
  plan.exec_file = options->values.at("exec-file");
  plan.chroot_base_dir = options->values.at("chroot-base-dir");
  plan.netns = options->values.at("netns");
  for (const auto* path : {&plan.exec_file, &plan.chroot_base_dir, &plan.netns}) {
    if (!path->is_absolute()) return std::unexpected(platform::Error("not an absolute path: " + path->string()));
  }
  auto uid = parse_id_number("uid", options->values.at("uid"));
  if (!uid) return std::unexpected(std::move(uid.error()));
  auto gid = parse_id_number("gid", options->values.at("gid"));
  if (!gid) return std::unexpected(std::move(gid.error()));
  plan.uid = *uid;
  plan.gid = *gid;
  plan.monitor_args = std::move(options->rest);
  return plan;
}

}  // namespace kelvo::fakes::jail_launcher
