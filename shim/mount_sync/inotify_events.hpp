#pragma once

#include <cstdint>
#include <span>
#include <vector>

// inotify's event records as the watcher uses them: only which watch changed.
namespace kelvo::shim::mount_sync {

// Changes directly inside a watched directory: IN_MODIFY, IN_MOVED_TO,
// IN_CREATE and IN_DELETE.
inline constexpr std::uint32_t kWatchMask = 0x382;
// Room for many events per read; one event needs at most 16 + 256 bytes.
inline constexpr std::size_t kEventBufferBytes = 4096;

struct EventBatch {
  // The watch descriptor of each event, in order.
  std::vector<int> watches;
  // The kernel dropped events (its queue was full): anything may have changed.
  bool overflowed = false;
};

// The events in bytes read from an inotify descriptor; a truncated record at
// the end is ignored.
EventBatch parse_events(std::span<const char> bytes);

}  // namespace kelvo::shim::mount_sync
