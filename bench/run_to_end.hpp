#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::bench {

// Runs the call `call()` makes on `io`, one handler at a time, until it has
// ended; whether its result held a value. What else `io` has queued runs too.
template <class Call>
bool run_to_end(boost::asio::io_context& io, Call call) {
  bool done = false;
  bool ok = false;
  boost::asio::co_spawn(
      io,
      [&]() -> platform::Awaitable<void> {
        ok = static_cast<bool>(co_await call());
        done = true;
      },
      boost::asio::detached);
  io.restart();
  while (!done) io.run_one();
  return ok;
}

}  // namespace kelvo::bench
