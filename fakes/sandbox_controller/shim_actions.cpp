#include "fakes/sandbox_controller/shim_actions.hpp"

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::fakes::sandbox_controller {

namespace {

// Runs the shim binary with `action` and the flags containerd gives it; its output.
platform::Result<platform::process::Output> run_action(const ShimInvocation& shim, const std::string& action) {
  platform::process::Command command({shim.shim, "-namespace", shim.namespace_name, "-address", shim.containerd_address,
                                      "-publish-binary", "", "-id", shim.id, "-bundle", shim.bundle.string(), action});
  // containerd removes the bundle once it has cleaned up after a shim that
  // ended, possibly while this action starts; a clean-up action then runs
  // from the root and finds nothing.
  command.env["TTRPC_ADDRESS"] = shim.containerd_address + ".ttrpc";
  auto run = [&](platform::process::Command attempt) {
    boost::asio::io_context io;
    return platform::testing::run(
        io, platform::process::output(std::move(attempt), platform::testing::kCommandOutputMaxBytes));
  };
  auto from_bundle = command;
  from_bundle.cwd = shim.bundle;
  auto out = run(std::move(from_bundle));
  if (!out && !std::filesystem::is_directory(shim.bundle)) out = run(std::move(command));
  if (!out) return std::unexpected(std::move(out.error()));
  if (!out->status.success()) {
    return std::unexpected(platform::Error(fmt::format("{}: {}: {}", action, out->status.to_string(), out->err)));
  }
  return out;
}

}  // namespace

platform::Result<std::string> run_start_action(const ShimInvocation& shim) {
  auto out = run_action(shim, "start");
  if (!out) return std::unexpected(std::move(out.error()));
  if (out->out.empty()) return std::unexpected(platform::Error("start: the shim printed no address"));
  return out->out;
}

platform::Result<containerd::task::v2::DeleteResponse> run_delete_action(const ShimInvocation& shim) {
  auto out = run_action(shim, "delete");
  if (!out) return std::unexpected(std::move(out.error()));
  containerd::task::v2::DeleteResponse reply;
  if (!reply.ParseFromString(out->out))
    return std::unexpected(platform::Error("delete: the reply is not a DeleteResponse"));
  return reply;
}

}  // namespace kelvo::fakes::sandbox_controller
