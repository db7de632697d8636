#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>

namespace qiz::forgix::async::detail {

// The real-clock deadlines of one execution context, kept on one Asio timer
// instead of one each. Asio sets the kernel's timer whenever a wait becomes
// its earliest, so a call whose operation, attempt and read each armed a
// timer of their own set it three times; here the timer is armed no later
// than a second ahead, and the later deadlines a call adds while it runs
// seldom move it. The timer is cancelled once the queue has stayed empty
// until the handlers already queued have run: an armed one would keep its
// context's run() from returning, and a call that follows another at once
// finds it still armed instead of setting it again.
class DeadlineQueue : public std::enable_shared_from_this<DeadlineQueue> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One queued deadline; its owner removes it before it is destroyed.
  class Entry : public boost::intrusive::set_base_hook<> {
   public:
    virtual ~Entry() = default;

   protected:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class DeadlineQueue;
    // Called once the deadline has passed, the entry already removed and
    // the queue's lock held: the owner only hands the news on.
    virtual void deadline_passed() = 0;

    TimePoint deadline_;
  };

  // The queue of the context `executor` runs on.
  static std::shared_ptr<DeadlineQueue> of(const boost::asio::any_io_executor& executor);

  explicit DeadlineQueue(boost::asio::any_io_executor timer_executor) : timer_(std::move(timer_executor)) {}

  void add(Entry& entry, TimePoint deadline);
  // Nothing when the entry is not queued (its deadline passed, or never added).
  void remove(Entry& entry);
  // The context is shutting down: the timer goes and no entry will expire.
  void shut_down();

 private:
  struct ByDeadline {
    bool operator()(const Entry& a, const Entry& b) const { return a.deadline_ < b.deadline_; }
  };

  void arm_for(TimePoint deadline);
  void fired(std::uint64_t generation);
  void cancel_if_empty();

  std::mutex mutex_;
  boost::intrusive::multiset<Entry, boost::intrusive::compare<ByDeadline>> entries_;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<TimePoint> armed_at_;
  bool cancel_posted_ = false;
  // Tells a wait's completion from a later one's: a wait that had already
  // ended when the timer was set again or cancelled must do nothing.
  std::uint64_t generation_ = 0;
};

}  // namespace qiz::forgix::async::detail
