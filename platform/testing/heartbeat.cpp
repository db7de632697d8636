#include "platform/testing/heartbeat.hpp"

#include <chrono>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace {

Awaitable<void> note_end(Awaitable<void> work, bool& ended) {
  co_await std::move(work);
  ended = true;
}

Awaitable<void> heartbeat(const std::filesystem::path& gate, const bool& work_ended, bool& ended_before) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int beat = 0; beat < 3; ++beat) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  ended_before = work_ended;
  std::ofstream(gate).put('\n');
}

Awaitable<void> both(Awaitable<void> work, const std::filesystem::path& gate, bool& ended, bool& ended_before) {
  using namespace asio::experimental::awaitable_operators;
  co_await (note_end(std::move(work), ended) && heartbeat(gate, ended, ended_before));
}

}  // namespace

bool ended_before_heartbeat(asio::io_context& io, Awaitable<void> work, const std::filesystem::path& gate) {
  bool ended = false;
  bool ended_before = false;
  run(io, both(std::move(work), gate, ended, ended_before));
  return ended_before;
}

}  // namespace kelvo::platform::testing
