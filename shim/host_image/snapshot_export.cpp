#include "shim/host_image/snapshot_export.hpp"

#include <optional>

#include <fmt/format.h>

#include "containerd/connection.hpp"
#include "platform/log/logger.hpp"
#include "shim/host_image/log_target.hpp"
#include "shim/host_image/overlay_mount.hpp"
#include "shim/host_image/snapshot_paths.hpp"
#include "shim/host_image/snapshot_view.hpp"

namespace kelvo::shim::host_image {

namespace {

constexpr std::string_view kLowerdir = "lowerdir=";

// The first "lowerdir=" value among the options of all mounts, in order.
std::optional<std::string> first_lowerdir(std::span<const ::containerd::types::Mount> mounts) {
  for (const auto& mount : mounts) {
    for (const auto& option : mount.options()) {
      if (option.starts_with(kLowerdir)) return option.substr(kLowerdir.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::string containerd_socket_path(std::string_view address) {
  return address.empty() ? std::string(containerd::kDefaultSocket) : std::string(address);
}

platform::Awaitable<platform::Result<void>> export_mounts_as_erofs(std::span<const ::containerd::types::Mount> mounts,
                                                                   std::string chain_id,
                                                                   std::filesystem::path destination,
                                                                   const MkfsSettings& settings,
                                                                   const platform::async::Clock& clock) {
  if (!mounts.empty() && mounts.front().type() == "bind") {
    const std::string& source = mounts.front().source();
    if (auto valid = check_snapshot_path(source); !valid) co_return valid;
    platform::log::info(kHostImageLogTarget, "export_snapshot_as_erofs: single-layer bind mount at {}", source);
    co_return co_await run_mkfs_erofs(settings, source, std::move(destination), clock);
  }
  const auto lowerdir = first_lowerdir(mounts);
  if (!lowerdir) {
    co_return std::unexpected(
        platform::Error(fmt::format("no bind mount or lowerdir in snapshot mounts for {}", chain_id)));
  }
  auto lower_dirs = split_lowerdir(*lowerdir);
  if (!lower_dirs) co_return std::unexpected(std::move(lower_dirs.error()));
  auto overlay = TemporaryOverlay::mount(*lower_dirs);
  if (!overlay) co_return std::unexpected(std::move(overlay.error()));
  // The overlay is unmounted and its directory removed when `overlay` goes, on every path.
  co_return co_await run_mkfs_erofs(settings, overlay->merged(), std::move(destination), clock);
}

platform::Awaitable<platform::Result<void>> export_snapshot_as_erofs(const containerd::Connection& connection,
                                                                     std::string ns, containerd::ChainId chain_id,
                                                                     std::filesystem::path destination,
                                                                     const MkfsSettings& settings) {
  const std::string chain = chain_id.to_string();
  auto view = co_await open_snapshot_view(connection, ns, chain);
  if (!view) co_return std::unexpected(view.error().error());
  platform::log::info(kHostImageLogTarget, "export_snapshot_as_erofs: chain_id={} mounts={}", chain,
                      view->mounts.size());
  auto built =
      co_await export_mounts_as_erofs(view->mounts, chain, std::move(destination), settings, connection.clock());
  // Only now, with mkfs.erofs done reading it, may the view go.
  co_await close_snapshot_view(connection, std::move(ns), std::move(view->key));
  co_return built;
}

}  // namespace kelvo::shim::host_image
