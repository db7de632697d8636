#pragma once

#include <benchmark/benchmark.h>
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

// Runs `call()` once per iteration of `state`, one after another, on `io`
// running throughout, as a program's io threads run. Asio's per-thread
// cache of freed frames and handlers lasts one run() (each run_one() starts
// an empty one), so calls driven handler by handler paid the heap for every
// frame. Whether every call's result held a value.
template <class Call>
bool run_each_iteration(boost::asio::io_context& io, benchmark::State& state, Call call) {
  bool ok = true;
  boost::asio::co_spawn(
      io,
      [&]() -> platform::Awaitable<void> {
        for (auto _ : state) ok = static_cast<bool>(co_await call()) && ok;
        io.stop();
      },
      boost::asio::detached);
  io.restart();
  io.run();
  return ok;
}

}  // namespace kelvo::bench
