#include "platform/async/blocking_pool.hpp"

#include "platform/log/logger.hpp"

namespace kelvo::platform::async {

namespace {

constexpr std::string_view kBlockingPoolLogTarget = "kelvo::platform::async::blocking_pool";

class BackgroundTaskCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "blocking_pool"; }
  std::string message(int) const override { return std::string(kBackgroundTaskFailed); }
};

}  // namespace

std::error_code background_task_failed_code() {
  static const BackgroundTaskCategory category;
  return std::error_code(1, category);
}

namespace detail {

void log_blocking_failure(const std::exception_ptr& failure) {
  if (!failure) {
    log::error(kBlockingPoolLogTarget, "background task failed: the job never ran");
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::error(kBlockingPoolLogTarget, "background task failed: {}", e.what());
  } catch (...) {
    log::error(kBlockingPoolLogTarget, "background task failed with an unknown exception");
  }
}

}  // namespace detail

// Not under the lock: a job still running may ask for the pool while it is joined.
BlockingPool::~BlockingPool() {
  if (pool_) pool_->join();
}

asio::thread_pool& BlockingPool::threads() {
  std::lock_guard lock(mutex_);
  if (!pool_) pool_.emplace(threads_);
  return *pool_;
}

}  // namespace kelvo::platform::async
