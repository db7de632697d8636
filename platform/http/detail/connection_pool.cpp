#include "platform/http/detail/connection_pool.hpp"

#include <algorithm>
#include <iterator>

namespace kelvo::platform::http::detail {

void ConnectionPool::evict_expired(async::TimePoint now, std::vector<Idle>& evicted) {
  const async::TimePoint oldest = now - settings_.idle_timeout;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& connections = it->second;
    // Oldest first: everything before the first young one has expired.
    const auto young = std::ranges::find_if(connections, [&](const Idle& idle) { return idle.since > oldest; });
    std::move(connections.begin(), young, std::back_inserter(evicted));
    connections.erase(connections.begin(), young);
    it = connections.empty() ? idle_.erase(it) : std::next(it);
  }
}

std::optional<PooledConnection> ConnectionPool::take(const PoolKey& key) {
  std::vector<Idle> closing;  // closed outside the lock
  std::optional<PooledConnection> found;
  std::lock_guard lock(mutex_);
  evict_expired(clock_->now(), closing);
  auto it = idle_.find(key);
  if (it == idle_.end()) return found;
  auto& connections = it->second;
  while (!connections.empty() && !found) {
    Idle idle = std::move(connections.back());
    connections.pop_back();
    // A peer that closed or sent something unasked has left the stream unusable.
    if (!idle.connection.poisoned->load() && idle.connection.stream->quiet()) {
      found = std::move(idle.connection);
    } else {
      closing.push_back(std::move(idle));
    }
  }
  // An emptied key stays until the next eviction, so that handing the
  // connection back does not make its entry anew.
  return found;
}

void ConnectionPool::give_back(const PoolKey& key, PooledConnection connection) {
  std::vector<Idle> closing;
  std::lock_guard lock(mutex_);
  // One reading serves the connection's idle start and the eviction.
  const auto now = clock_->now();
  // Kept before the eviction runs, which would drop the key's empty entry.
  if (!connection.poisoned->load()) {
    auto& connections = idle_[key];
    if (!settings_.max_idle_per_key || connections.size() < *settings_.max_idle_per_key) {
      connections.push_back(Idle{std::move(connection), now});
    }
  }
  evict_expired(now, closing);
}

std::shared_ptr<Http2Connection> ConnectionPool::take_shared(const PoolKey& key) {
  std::shared_ptr<Http2Connection> closing;  // closed outside the lock
  std::lock_guard lock(mutex_);
  const auto found = shared_.find(key);
  if (found == shared_.end()) return nullptr;
  auto& shared = found->second;
  const auto now = clock_->now();
  const bool expired = now - shared.last_used >= settings_.idle_timeout && shared.connection->idle();
  if (expired || !shared.connection->usable()) {
    closing = std::move(shared.connection);
    shared_.erase(found);
    return nullptr;
  }
  shared.last_used = now;
  return shared.connection;
}

void ConnectionPool::share(const PoolKey& key, std::shared_ptr<Http2Connection> connection) {
  std::shared_ptr<Http2Connection> replaced;
  std::lock_guard lock(mutex_);
  auto& shared = shared_[key];
  replaced = std::exchange(shared.connection, std::move(connection));
  shared.last_used = clock_->now();
}

Awaitable<std::optional<async::LockGuard>> ConnectionPool::connecting(const PoolKey& key) {
  std::optional<async::AsyncMutex> gate;
  {
    std::lock_guard lock(mutex_);
    if (http1_.contains(key)) co_return std::nullopt;
    gate = connecting_[key];
  }
  auto guard = co_await gate->lock();
  bool http1 = false;
  {
    std::lock_guard lock(mutex_);
    http1 = http1_.contains(key);
  }
  // The connection opened meanwhile spoke HTTP/1.1: no need to wait for another.
  if (http1) co_return std::nullopt;
  co_return std::optional<async::LockGuard>(std::move(guard));
}

void ConnectionPool::mark_http1(const PoolKey& key) {
  std::lock_guard lock(mutex_);
  http1_.insert(key);
  connecting_.erase(key);
}

}  // namespace kelvo::platform::http::detail
