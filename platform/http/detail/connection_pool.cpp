#include "platform/http/detail/connection_pool.hpp"

namespace kelvo::platform::http::detail {

std::unique_ptr<Stream> ConnectionPool::take(const Origin& origin) {
  std::vector<std::unique_ptr<Stream>> stale;  // closed outside the lock
  std::unique_ptr<Stream> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& streams = it->second;
    while (!streams.empty() && !found) {
      auto stream = std::move(streams.back());
      streams.pop_back();
      // A peer that closed or sent something unasked has left the stream unusable.
      if (stream->quiet()) {
        found = std::move(stream);
      } else {
        stale.push_back(std::move(stream));
      }
    }
    if (streams.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionPool::give_back(const Origin& origin, std::unique_ptr<Stream> stream) {
  std::lock_guard lock(mutex_);
  auto& streams = idle_[origin];
  if (streams.size() < kMaxIdlePerOrigin) streams.push_back(std::move(stream));
}

}  // namespace kelvo::platform::http::detail
