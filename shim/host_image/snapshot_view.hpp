// A read-only view of a committed snapshot, held by a lease of its own so
// that garbage collection cannot take it while its directories are read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "containerd/types/mount.pb.h"
#include "platform/async/asio.hpp"

namespace kelvo::shim::host_image {

// A crashed shim's view lease lapses after this; no build takes that long.
inline constexpr std::chrono::hours kViewLeaseExpiry{24};

struct SnapshotView {
  SnapshotView(std::string view_key, std::vector<::containerd::types::Mount> view_mounts)
      : key(std::move(view_key)), mounts(std::move(view_mounts)) {}

  std::string key;  // "host-image-view-<uuid>", also the lease's id
  std::vector<::containerd::types::Mount> mounts;
};

// Creates the lease and, under it, the view of the snapshot `parent` in the
// "overlayfs" snapshotter. "Snapshots.View RPC failed" over containerd's
// status; the lease is deleted again on every failure. The lease expires
// kViewLeaseExpiry after the connection clock's present time.
platform::Awaitable<containerd::Result<SnapshotView>> open_snapshot_view(const containerd::Connection& connection,
                                                                         std::string ns, std::string parent);

// Removes the view, then its lease. Failures are logged: the lease's expiry
// lets containerd collect what is left.
platform::Awaitable<void> close_snapshot_view(const containerd::Connection& connection, std::string ns,
                                              std::string key);

}  // namespace kelvo::shim::host_image
