#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/recycled.hpp"

namespace kelvo::platform::async::detail {

// A FIFO of suspended coroutines, the building block of every primitive here.
//
// The owner keeps its state and this queue in one object guarded by one
// std::mutex, held through a shared_ptr. A coroutine checks the state under
// the lock and, if it must wait, calls wait(): the waiter is queued and the
// lock released atomically. Each waiter completes exactly once: woken by the
// owner (success) or cancelled through its Asio cancellation slot
// (operation_aborted, which use_awaitable throws). A woken waiter resumes on
// its own executor, never inside the waker's call.
//
// Every method but wait() needs the owner's lock held.
template <class Tag = int>
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() { wake_all(asio::error::operation_aborted); }

  bool empty() const { return nodes_.empty(); }
  const Tag& front_tag() const { return nodes_.front()->tag; }

  void wake_front(boost::system::error_code ec = {}) {
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->finish(ec);
  }

  void wake_all(boost::system::error_code ec = {}) {
    while (!nodes_.empty()) wake_front(ec);
  }

  // Wakes, in queue order, the waiters whose tag satisfies `pred`.
  template <class Pred>
  void wake_if(Pred pred) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (pred(std::as_const((*it)->tag))) {
        auto node = std::move(*it);
        it = nodes_.erase(it);
        node->finish({});
      } else {
        ++it;
      }
    }
  }

  template <class Fn>
  void for_each_tag(Fn fn) const {
    for (const auto& node : nodes_) fn(node->tag);
  }

  // Queues the calling coroutine and releases `lock`, whose mutex `owner`
  // keeps alive for a cancellation that arrives late.
  Awaitable<void> wait(std::unique_lock<std::mutex> lock, std::weak_ptr<void> owner, Tag tag = {}) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [&](auto handler) { enqueue(std::move(handler), std::move(lock), std::move(owner), std::move(tag)); },
        asio::use_awaitable);
  }

 private:
  struct Node {
    explicit Node(Tag t) : tag(std::move(t)) {}
    virtual ~Node() = default;
    virtual void finish(boost::system::error_code ec) = 0;
    Tag tag;
  };
  // Nodes come and go with every wait: their memory is recycled through the
  // thread's Asio cache instead of the heap.
  using NodeList = std::list<std::shared_ptr<Node>, asio::recycling_allocator<std::shared_ptr<Node>>>;

 public:
  // Every waiter, taken out under the owner's lock to be woken once it is
  // released: while an io_context is being destroyed, a wake destroys the
  // waiter inline, and a coroutine destroyed that way may take the owner's
  // lock itself.
  class Taken {
   public:
    void wake(boost::system::error_code ec = {}) && {
      for (auto& node : nodes_) node->finish(ec);
      nodes_.clear();
    }

   private:
    friend class WaitQueue;
    explicit Taken(NodeList nodes) : nodes_(std::move(nodes)) {}
    NodeList nodes_;
  };
  Taken take_all() { return Taken(std::exchange(nodes_, {})); }

 private:

  template <class Handler>
  struct HandlerNode final : Node {
    HandlerNode(Handler h, Tag t)
        : Node(std::move(t)),
          handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    // The work guard travels with the handler: once the handler may have run,
    // nothing here touches its executor's context, which may be gone.
    void finish(boost::system::error_code ec) override {
      const auto executor = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(executor, [h = std::move(handler), ec, guard = std::move(work)]() mutable { std::move(h)(ec); });
    }

    Handler handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  template <class Handler>
  void enqueue(Handler handler, std::unique_lock<std::mutex> lock, std::weak_ptr<void> owner, Tag tag) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto node = make_recycled<HandlerNode<Handler>>(std::move(handler), std::move(tag));
    nodes_.push_back(node);
    if (slot.is_connected()) {
      slot.assign([this, owner = std::move(owner), mutex = lock.mutex(),
                   weak = std::weak_ptr<Node>(node)](asio::cancellation_type) {
        auto alive = owner.lock();
        if (!alive) return;
        std::lock_guard guard(*mutex);
        auto queued = weak.lock();
        if (!queued) return;
        auto it = std::ranges::find(nodes_, queued);
        if (it == nodes_.end()) return;  // already woken
        nodes_.erase(it);
        queued->finish(asio::error::operation_aborted);
      });
    }
    lock.unlock();
  }

  NodeList nodes_;
};

}  // namespace kelvo::platform::async::detail
