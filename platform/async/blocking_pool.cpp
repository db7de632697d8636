/*
 * Runs blocking jobs on threads started on demand. One mutex guards the queue, the counters and
 * the closing flag, while jobs and their completions run outside it.
 */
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
  // Static because an error_code keeps a pointer to its category, and categories compare by
  // address.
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

// Queued jobs still run: their callers wait for them. A job still running
// may queue another meanwhile, which the threads left run too.
BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so no worker can miss it between its check and its wait.
    closing_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool BlockingPool::idle() const {
  std::lock_guard lock(mutex_);
  return in_flight_ == 0;
}

void BlockingPool::post(Job job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  ++in_flight_;
  // The queue size includes the new job: with one free thread, a second waiting job starts
  // another. While closing, no thread is added, because the destructor is walking the list.
  if (jobs_.size() <= free_ || threads_.size() >= max_threads_ || closing_) {
    lock.unlock();
    queued_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
    // Counted before the lock is released, so the new thread cannot take a job first.
    ++free_;
  } catch (const std::system_error&) {
    // The threads that run take the job in turn; with none, nothing would.
    if (threads_.empty()) {
      // The lock was held throughout, so the last job is still this one.
      jobs_.pop_back();
      --in_flight_;
      throw;
    }
  }
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      --free_;
      lock.unlock();
      auto complete = job();
      // Destroys what the job captured before its caller is woken.
      job = nullptr;
      lock.lock();
      // The thread counts as free before the completion runs, so a follow-up job from the woken
      // caller can reuse it.
      ++free_;
      lock.unlock();
      complete();
      complete = nullptr;
      lock.lock();
      --in_flight_;
      continue;
    }
    // Reached only with an empty queue, so closing leaves no job behind.
    if (closing_) return;
    queued_.wait(lock);
  }
}

}  // namespace kelvo::platform::async
