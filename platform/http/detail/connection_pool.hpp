#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http/origin.hpp"
#include "platform/http/stream.hpp"

namespace kelvo::platform::http::detail {

// Idle connections per origin, kept after a cleanly finished exchange.
class ConnectionPool {
 public:
  static constexpr std::size_t kMaxIdlePerOrigin = 8;

  // An idle connection to `origin` the peer has left quiet, or null.
  std::unique_ptr<Stream> take(const Origin& origin);

  // Keeps `stream` for the next request to `origin` (closes it when enough are idle).
  void give_back(const Origin& origin, std::unique_ptr<Stream> stream);

 private:
  std::mutex mutex_;
  std::map<Origin, std::vector<std::unique_ptr<Stream>>> idle_;
};

}  // namespace kelvo::platform::http::detail
