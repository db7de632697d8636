#include "platform/async/signal.hpp"

#include <string.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace kelvo::platform::async {

std::string signal_handler_context(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  if (abbreviation == nullptr) return fmt::format("signal {} handler", signal);
  return fmt::format("SIG{} handler", abbreviation);
}

Awaitable<Result<int>> wait_for_signal(std::vector<int> signals) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int signal : signals) {
    boost::system::error_code failed;
    set.add(signal, failed);
    if (!failed) continue;
    Error error = failed.category() == boost::system::system_category() ? Error::os(failed.value())
                                                                          : Error(failed.message());
    co_return std::unexpected(std::move(error).with_context(signal_handler_context(signal)));
  }
  co_return co_await set.async_wait(asio::use_awaitable);
}

}  // namespace kelvo::platform::async
