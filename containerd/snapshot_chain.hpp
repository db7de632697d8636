#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "containerd/connection.hpp"
#include "containerd/error.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::containerd {

inline constexpr std::string_view kSnapshotter = "overlayfs";
inline constexpr std::string_view kSnapshotRefLabel = "containerd.io/snapshot.ref";
inline constexpr std::string_view kGcConfigLabel = "containerd.io/gc.ref.content.config";
// Followed by the layer's position, counted from 0.
inline constexpr std::string_view kGcLayerLabelPrefix = "containerd.io/gc.ref.content.l.";

// Makes sure the chain of `diff_ids` (bottom layer first) has, or can get,
// its snapshot under the "overlayfs" snapshotter: nothing when the snapshot
// exists, else the key ("extract-<uuid> <chain id>") of an active snapshot
// prepared on the chain's parent, for the caller to commit under the chain id.
// Every call carries the namespace "k8s.io" and `lease`.
platform::Awaitable<Result<std::optional<std::string>>> ensure_chain_snapshot(const Connection& connection,
                                                                              std::string_view lease,
                                                                              std::span<const std::string> diff_ids);

// Gives the one-layer chain of `diff_id` an empty committed snapshot marked
// as an encrypted pull's placeholder, unless it has a snapshot already.
platform::Awaitable<Result<void>> commit_placeholder_snapshot(const Connection& connection, std::string_view lease,
                                                              std::string diff_id);

// Sets the garbage-collection reference labels of the manifest `manifest`'s
// content record, so that its configuration and layers stay as long as it
// does; its other labels stay as they are.
platform::Awaitable<Result<void>> synthetic_gc_labels(const Connection& connection, std::string_view lease,
                                                      std::string_view manifest, std::string_view config,
                                                      std::span<const std::string> layers);

}  // namespace kelvo::containerd
