/*
 * Opens and closes a snapshot view through containerd's gRPC API, using one generated key both as
 * the snapshot's key and as the id of the lease that holds it. Opening creates the lease first and
 * names it in the View call; closing removes the view before the lease. The caller carries the key
 * from the one call to the other inside SnapshotView. Errors of the clean-up steps go to the log
 * and don't reach the caller.
 */
#include "shim/host_image/snapshot_view.hpp"

#include <map>

#include <fmt/format.h>

#include "containerd/detail/unary.hpp"
#include "containerd/leases.hpp"
#include "containerd/services/snapshots/v1/snapshots.grpc.pb.h"
#include "containerd/snapshot_chain.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/utc_time.hpp"
#include "shared-types/uuid.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

namespace {

namespace snapshots = ::containerd::services::snapshots::v1;

constexpr std::string_view kExpireLabel = "containerd.io/gc.expire";

// The label takes an RFC 3339 time, so the UTC text gets the "Z" that marks its zone.
std::string expiry_time(const platform::async::Clock& clock) {
  return shared_types::utc_seconds_text(clock.system_now() + kViewLeaseExpiry) + "Z";
}

}  // namespace

platform::Awaitable<containerd::Result<SnapshotView>> open_snapshot_view(const containerd::Connection& connection,
                                                                         std::string ns, std::string parent) {
  // A fresh UUID lets views of the same parent exist side by side. Failing here needs no undoing,
  // as nothing has been created yet.
  auto uuid = shared_types::new_uuid_v4();
  if (!uuid) co_return std::unexpected(containerd::Error(std::move(uuid.error())));
  std::string key = fmt::format("host-image-view-{}", *uuid);
  const std::map<std::string, std::string> labels{{std::string(kExpireLabel), expiry_time(connection.clock())}};
  if (auto leased = co_await containerd::create_lease(connection, ns, key, labels); !leased) {
    co_return std::unexpected(leased.error().with_context("create snapshot view lease"));
  }

  const auto stub = snapshots::Snapshots::NewStub(connection.channel());
  snapshots::ViewSnapshotRequest request;
  request.set_snapshotter(std::string(containerd::kSnapshotter));
  request.set_key(key);
  request.set_parent(std::move(parent));
  // Holds the stub by reference: the stub lives in this coroutine's frame, which outlasts the
  // awaited call.
  auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
    stub->async()->View(&context, &request, &response, std::move(done));
  };
  auto view =
      co_await containerd::detail::unary<snapshots::ViewSnapshotResponse>(connection, ns, key, request, invoke);
  if (!view) {
    auto deleted = co_await containerd::delete_lease(connection, ns, key, false);
    // Only logged, so that the caller gets the View error that caused the clean-up.
    if (!deleted)
      platform::log::warn(kHostImageLogTarget, "delete view lease {}: {}", key, deleted.error().to_string());
    co_return std::unexpected(view.error().with_context("Snapshots.View RPC failed"));
  }
  std::vector<::containerd::types::Mount> mounts(view->mounts().begin(), view->mounts().end());
  co_return SnapshotView(std::move(key), std::move(mounts));
}

platform::Awaitable<void> close_snapshot_view(const containerd::Connection& connection, std::string ns,
                                              std::string key) {
  const auto stub = snapshots::Snapshots::NewStub(connection.channel());
  snapshots::RemoveSnapshotRequest request;
  request.set_snapshotter(std::string(containerd::kSnapshotter));
  request.set_key(key);
  auto invoke = [&stub](auto& context, const auto& request, auto& response, auto done) {
    stub->async()->Remove(&context, &request, &response, std::move(done));
  };
  // No lease is named here, since a removal creates nothing to hold.
  auto removed =
      co_await containerd::detail::unary<google::protobuf::Empty>(connection, ns, std::nullopt, request, invoke);
  if (!removed)
    platform::log::warn(kHostImageLogTarget, "remove snapshot view {}: {}", key, removed.error().to_string());
  // Runs even when the removal failed; otherwise the lease would hold the view until it expires.
  auto deleted = co_await containerd::delete_lease(connection, ns, key, false);
  if (!deleted) platform::log::warn(kHostImageLogTarget, "delete view lease {}: {}", key, deleted.error().to_string());
}

}  // namespace kelvo::shim::host_image
