#include "sdk/qiz-forgix-async/deadline_queue.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace qiz::forgix::async::detail {

namespace {

namespace asio = boost::asio;

// How far ahead the timer is armed at most; no later than the shortest
// timeout a call starts once it is running (a read's), so that deadlines
// added after a call's first rarely come earlier.
constexpr std::chrono::seconds kArmedAhead{1};

// Holds its context's queue, made on first use.
class DeadlineQueueService final : public asio::execution_context::service {
 public:
  using key_type = DeadlineQueueService;
  static inline asio::execution_context::id id;

  explicit DeadlineQueueService(asio::execution_context& context) : service(context) {}

  std::shared_ptr<DeadlineQueue> queue(const asio::any_io_executor& executor) {
    const std::lock_guard lock(mutex_);
    // The timer runs on the executor of the call that came first: all its
    // expiry does there is hand each passed deadline to its own race.
    if (!queue_) queue_ = std::make_shared<DeadlineQueue>(executor);
    return queue_;
  }

 private:
  void shutdown() override {
    const std::lock_guard lock(mutex_);
    if (queue_) queue_->shut_down();
  }

  std::mutex mutex_;
  std::shared_ptr<DeadlineQueue> queue_;
};

DeadlineQueue::TimePoint armed_ahead(DeadlineQueue::TimePoint now) {
  if (now > DeadlineQueue::TimePoint::max() - kArmedAhead) return DeadlineQueue::TimePoint::max();
  return now + kArmedAhead;
}

}  // namespace

std::shared_ptr<DeadlineQueue> DeadlineQueue::of(const asio::any_io_executor& executor) {
  return asio::use_service<DeadlineQueueService>(asio::query(executor, asio::execution::context)).queue(executor);
}

void DeadlineQueue::add(Entry& entry, TimePoint deadline) {
  const std::lock_guard lock(mutex_);
  if (!timer_) return;
  entry.deadline_ = deadline;
  entries_.insert(entry);
  arm_for(deadline);
}

void DeadlineQueue::remove(Entry& entry) {
  const std::lock_guard lock(mutex_);
  if (!entry.is_linked()) return;
  entries_.erase(entries_.iterator_to(entry));
  if (!entries_.empty() || !armed_at_ || cancel_posted_) return;
  cancel_posted_ = true;
  asio::post(timer_->get_executor(), [self = shared_from_this()] { self->cancel_if_empty(); });
}

void DeadlineQueue::cancel_if_empty() {
  const std::lock_guard lock(mutex_);
  cancel_posted_ = false;
  if (!entries_.empty() || !armed_at_) return;
  armed_at_.reset();
  ++generation_;
  timer_->cancel();
}

void DeadlineQueue::shut_down() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
  armed_at_.reset();
  timer_.reset();
}

void DeadlineQueue::arm_for(TimePoint deadline) {
  const TimePoint wake = std::min(deadline, armed_ahead(std::chrono::steady_clock::now()));
  if (armed_at_ && *armed_at_ <= wake) return;
  armed_at_ = wake;
  timer_->expires_at(wake);
  timer_->async_wait([self = shared_from_this(), generation = ++generation_](boost::system::error_code error) {
    if (!error) self->fired(generation);
  });
}

void DeadlineQueue::fired(std::uint64_t generation) {
  const std::lock_guard lock(mutex_);
  if (generation != generation_ || !timer_) return;
  armed_at_.reset();
  const TimePoint now = std::chrono::steady_clock::now();
  while (!entries_.empty() && entries_.begin()->deadline_ <= now) {
    Entry& entry = *entries_.begin();
    entries_.erase(entries_.begin());
    entry.deadline_passed();
  }
  if (!entries_.empty()) arm_for(entries_.begin()->deadline_);
}

}  // namespace qiz::forgix::async::detail
