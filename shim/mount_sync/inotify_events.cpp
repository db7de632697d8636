/*
 * Splits a raw inotify read into the watch descriptors that changed and a flag for lost events.
 */
#include "shim/mount_sync/inotify_events.hpp"

#include <sys/inotify.h>

#include <cstring>

namespace kelvo::shim::mount_sync {

static_assert(kWatchMask == (IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_DELETE));

EventBatch parse_events(std::span<const char> bytes) {
  EventBatch batch;
  while (bytes.size() >= sizeof(inotify_event)) {
    inotify_event event;
    // Copied out because the bytes may not be aligned for the struct.
    std::memcpy(&event, bytes.data(), sizeof(event));
    // The name after the header varies in length; len includes its padding.
    const std::size_t size = sizeof(event) + event.len;
    if (size > bytes.size()) break;
    if (event.mask & IN_Q_OVERFLOW) {
      batch.overflowed = true;
    } else {
      batch.watches.push_back(event.wd);
    }
    bytes = bytes.subspan(size);
  }
  return batch;
}

}  // namespace kelvo::shim::mount_sync
