#include "platform/async/signal.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

namespace kelvo::platform::async {

Awaitable<int> wait_for_signal(std::vector<int> signals) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int signal : signals) set.add(signal);
  co_return co_await set.async_wait(asio::use_awaitable);
}

}  // namespace kelvo::platform::async
