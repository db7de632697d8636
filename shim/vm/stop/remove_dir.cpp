/*
 * Runs the blocking tree removal on a thread pool and repeats it while the error is one that may
 * pass with time. A job that the pool reports as failed is turned into an error code too, so
 * callers handle a single kind of failure.
 */
#include "shim/vm/stop/remove_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kelvo::shim::vm::stop {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxRetries = 5;
constexpr platform::async::Duration kFirstDelay = 50ms;
constexpr platform::async::Duration kMaxDelay = 500ms;

// What a busy or still-filling directory gives; anything else will not go away by waiting.
bool retryable(std::error_code error) {
  const int err = error.value();
  // The category is compared too, since the same number in another category means another error.
  return error.category() == std::system_category() && (err == EAGAIN || err == EBUSY || err == ENOTEMPTY);
}

}  // namespace

platform::Awaitable<std::expected<void, std::error_code>> remove_dir_all_blocking(platform::async::BlockingPool& pool,
                                                                                  std::filesystem::path dir) {
  auto job = [dir = std::move(dir)] { return remove_tree(dir); };
  const auto removed = co_await pool.run(std::move(job));
  const std::error_code error = removed ? *removed : platform::async::background_task_failed_code();
  if (error) co_return std::unexpected(error);
  co_return std::expected<void, std::error_code>{};
}

platform::Awaitable<std::expected<void, std::error_code>> remove_dir_with_retry(const VmServices& services,
                                                                                std::filesystem::path dir) {
  platform::async::Duration delay = kFirstDelay;
  for (int retry = 0;; ++retry) {
    auto removed = co_await remove_dir_all_blocking(*services.pool, dir);
    // With retry counting from 0 to 5 there are six attempts, and the last one's error is returned
    // without a further sleep.
    if (removed || retry == kMaxRetries || !retryable(removed.error())) co_return removed;
    co_await services.clock->sleep(delay);
    // Doubling 400 would give 800, so the fifth delay is capped at 500 ms.
    delay = std::min(delay * 2, kMaxDelay);
  }
}

}  // namespace kelvo::shim::vm::stop
