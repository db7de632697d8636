#pragma once

#include <memory>
#include <utility>

#include <boost/asio/recycling_allocator.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

// std::make_shared for the small shared states made and dropped with every
// call or wait (queue nodes, tokens, task states): on an Asio thread the
// memory comes from, and goes back to, that thread's cache of freed blocks,
// the one Asio keeps for its own handlers and coroutine frames, so a warm
// path takes nothing from the heap. Elsewhere it is plain heap memory.
template <class T, class... Args>
std::shared_ptr<T> make_recycled(Args&&... args) {
  return std::allocate_shared<T>(asio::recycling_allocator<T>(), std::forward<Args>(args)...);
}

}  // namespace kelvo::platform::async
