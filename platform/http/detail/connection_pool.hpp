#pragma once

#include <atomic>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/mutex.hpp"
#include "platform/http/detail/http2_connection.hpp"
#include "platform/http/origin.hpp"
#include "platform/http/stream.hpp"

namespace kelvo::platform::http::detail {

// Connections are shared only between requests to the same origin through
// the same proxy (empty: direct).
struct PoolKey {
  Origin origin;
  std::string proxy;

  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

// A connection with the flag its capture hooks may set, and the buffer its
// responses are read into, kept so that each exchange need not allocate one.
struct PooledConnection {
  std::unique_ptr<Stream> stream;
  std::shared_ptr<std::atomic<bool>> poisoned = std::make_shared<std::atomic<bool>>(false);
  boost::beast::flat_buffer buffer;
  // The last request's bytes, whose room the next one is written into.
  std::string request_bytes;
};

struct PoolSettings {
  // An idle connection older than this is closed instead of reused.
  async::Duration idle_timeout;
  // Idle connections kept per key; unlimited when absent.
  std::optional<std::size_t> max_idle_per_key;
};

// Idle connections per key, kept after a cleanly finished exchange.
class ConnectionPool {
 public:
  ConnectionPool(async::Clock& clock, PoolSettings settings) : clock_(&clock), settings_(settings) {}

  // An idle connection for `key` that is young, unpoisoned and that the peer
  // has left quiet; nothing otherwise.
  std::optional<PooledConnection> take(const PoolKey& key);

  // Keeps `connection` for the next request with `key`, unless poisoned or
  // enough are idle.
  void give_back(const PoolKey& key, PooledConnection connection);

  // The HTTP/2 connection requests with `key` share, while it takes new
  // streams and has not been idle past the idle timeout.
  std::shared_ptr<Http2Connection> take_shared(const PoolKey& key);
  // Shares `connection` between the requests with `key` from now on.
  void share(const PoolKey& key, std::shared_ptr<Http2Connection> connection);

  // Held while a connection for `key` is opened that may turn out to be
  // HTTP/2, so that concurrent requests wait for it instead of each opening
  // one. Nothing to hold once the key's connections are known to be HTTP/1.1.
  Awaitable<std::optional<async::LockGuard>> connecting(const PoolKey& key);
  // Connections for `key` speak HTTP/1.1: connecting needs no lock.
  void mark_http1(const PoolKey& key);

 private:
  struct Idle {
    PooledConnection connection;
    async::TimePoint since;
  };

  // Moves the connections past their idle time at `now` out of the pool,
  // to be closed outside the lock.
  void evict_expired(async::TimePoint now, std::vector<Idle>& evicted);

  async::Clock* clock_;
  PoolSettings settings_;
  std::mutex mutex_;
  std::map<PoolKey, std::vector<Idle>> idle_;
  struct Shared {
    std::shared_ptr<Http2Connection> connection;
    async::TimePoint last_used;
  };
  std::map<PoolKey, Shared> shared_;
  std::map<PoolKey, async::AsyncMutex> connecting_;
  std::set<PoolKey> http1_;
};

}  // namespace kelvo::platform::http::detail
