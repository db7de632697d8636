#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/watch.hpp"
#include "platform/error/error.hpp"

namespace kelvo::containerd {

inline constexpr std::string_view kInflightSenderDropped = "inflight sender dropped";
inline constexpr std::string_view kInflightCompletedWithoutResult = "inflight operation completed without result";

namespace detail {

// A run's result slot: empty until its runner stores the outcome.
template <class Outcome>
using InflightSlot = platform::async::WatchReceiver<std::optional<Outcome>>;

// A waiter's side of a run: the stored outcome (at once when it is stored
// already), or an error when the runner went away without storing one or
// the slot is empty after the wake-up.
template <class Outcome>
platform::Awaitable<Outcome> await_inflight_slot(InflightSlot<Outcome> slot) {
  const bool stored = co_await slot.changed();
  if (!stored) co_return std::unexpected(platform::Error(std::string(kInflightSenderDropped)));
  auto outcome = slot.borrow();
  if (!outcome) co_return std::unexpected(platform::Error(std::string(kInflightCompletedWithoutResult)));
  co_return std::move(*outcome);
}

}  // namespace detail

// Operations in progress by key: concurrent callers with one key share a
// single run of the operation and its outcome. Outcomes are not kept: once a
// run is over, the next call runs the operation again.
// Copies share the table.
template <class Key, class Value>
class Inflight {
 public:
  using Outcome = platform::Result<Value>;

  Inflight() : table_(std::make_shared<Table>()) {}

  // Runs `operation` (a function returning Awaitable<Outcome>) as the leader
  // when no run for `key` is in progress, else waits for that run's outcome.
  // A leader abandoned before it publishes gives each waiter "inflight sender dropped".
  template <class Operation>
  platform::Awaitable<Outcome> run(Key key, Operation operation) {
    std::optional<Receiver> waiting;
    std::optional<Sender> sender;
    {
      std::lock_guard lock(table_->mutex);
      if (const auto found = table_->entries.find(key); found != table_->entries.end()) {
        waiting.emplace(found->second);
      } else {
        auto [tx, rx] = platform::async::watch_channel<Slot>(std::nullopt);
        table_->entries.emplace(key, std::move(rx));
        sender.emplace(std::move(tx));
      }
    }
    if (waiting) co_return co_await detail::await_inflight_slot<Outcome>(std::move(*waiting));
    LeaderGuard guard(table_, std::move(key));
    Outcome outcome = co_await operation();
    sender->send(outcome);
    guard.complete();
    co_return outcome;
    // The sender closes after the guard has removed the entry.
  }

 private:
  using Slot = std::optional<Outcome>;
  using Sender = platform::async::WatchSender<Slot>;
  using Receiver = detail::InflightSlot<Outcome>;

  struct Table {
    std::mutex mutex;
    std::map<Key, Receiver> entries;
  };

  // Removes the leader's entry when the run ends, published or not.
  class LeaderGuard {
   public:
    LeaderGuard(std::shared_ptr<Table> table, Key key) : table_(std::move(table)), key_(std::move(key)) {}
    LeaderGuard(const LeaderGuard&) = delete;
    LeaderGuard& operator=(const LeaderGuard&) = delete;
    ~LeaderGuard() {
      if (!completed_) remove();
    }

    void complete() {
      remove();
      completed_ = true;
    }

   private:
    void remove() {
      std::optional<Receiver> removed;
      std::lock_guard lock(table_->mutex);
      if (const auto found = table_->entries.find(key_); found != table_->entries.end()) {
        removed.emplace(std::move(found->second));
        table_->entries.erase(found);
      }
    }

    std::shared_ptr<Table> table_;
    Key key_;
    bool completed_ = false;
  };

  std::shared_ptr<Table> table_;
};

}  // namespace kelvo::containerd
