#pragma once

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"

namespace kelvo::platform::async {

// Destroys `value` on `pool`: for values whose destructor blocks.
template <class T>
Awaitable<void> drop_on(BlockingPool& pool, T value) {
  auto drop = [value = std::move(value)]() mutable { T dropped = std::move(value); };
  co_await pool.run(std::move(drop));
}

}  // namespace kelvo::platform::async
