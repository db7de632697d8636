#pragma once

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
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
// Waiters are taken out under the owner's lock into a `Woken`, which wakes
// them when it goes. Declare it before the lock: the wake then always follows
// the unlock. While an io_context is being destroyed, a wake destroys the
// waiter inline, and a coroutine destroyed that way may take the owner's lock
// itself (a channel's receiver closing, say).
//
// Every method but wait() needs the owner's lock held.
template <class Tag = int>
class WaitQueue {
  struct Node;
  // Nodes come and go with every wait: their memory is recycled through the
  // thread's Asio cache instead of the heap.
  using NodeList = std::list<std::shared_ptr<Node>, asio::recycling_allocator<std::shared_ptr<Node>>>;

 public:
  class Woken {
   public:
    Woken() = default;
    Woken(const Woken&) = delete;
    Woken& operator=(const Woken&) = delete;
    ~Woken() {
      for (auto& node : nodes_) node->finish();
    }

   private:
    friend class WaitQueue;
    NodeList nodes_;
  };

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() {
    Woken aborted;
    take_all(aborted, asio::error::operation_aborted);
  }

  bool empty() const { return nodes_.empty(); }
  const Tag& front_tag() const { return nodes_.front()->tag; }

  void take_front(Woken& into, boost::system::error_code ec = {}) { take(into, nodes_.begin(), ec); }

  void take_all(Woken& into, boost::system::error_code ec = {}) {
    while (!nodes_.empty()) take_front(into, ec);
  }

  // Takes, in queue order, the waiters whose tag satisfies `pred`.
  template <class Pred>
  void take_if(Woken& into, Pred pred) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      const auto next = std::next(it);
      if (pred(std::as_const((*it)->tag))) take(into, it, {});
      it = next;
    }
  }

  template <class Fn>
  void for_each_tag(Fn fn) const {
    for (const auto& node : nodes_) fn(node->tag);
  }

  // Queues the calling coroutine and releases `lock`, whose mutex `owner`
  // keeps alive for a cancellation that arrives late.
  Awaitable<void> wait(std::unique_lock<std::mutex> lock, std::weak_ptr<void> owner, Tag tag = {}) {
    co_await initiate(std::move(lock), std::move(owner), std::move(tag), asio::use_awaitable);
  }

  // wait(), but true when woken and false when cancelled, which then throws nothing.
  Awaitable<bool> woken(std::unique_lock<std::mutex> lock, std::weak_ptr<void> owner, Tag tag = {}) {
    auto [error] =
        co_await initiate(std::move(lock), std::move(owner), std::move(tag), asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }

 private:
  struct Node {
    explicit Node(Tag t) : tag(std::move(t)) {}
    virtual ~Node() = default;
    virtual void finish() = 0;
    Tag tag;
    boost::system::error_code result;
  };

  void take(Woken& into, typename NodeList::iterator it, boost::system::error_code ec) {
    (*it)->result = ec;
    into.nodes_.splice(into.nodes_.end(), nodes_, it);
  }

  template <class Handler>
  struct HandlerNode final : Node {
    HandlerNode(Handler h, Tag t)
        : Node(std::move(t)),
          handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    // The work guard travels with the handler: once the handler may have run,
    // nothing here touches its executor's context, which may be gone.
    void finish() override {
      const auto executor = asio::prefer(work, asio::execution::outstanding_work.untracked);
      asio::post(executor,
                 [h = std::move(handler), ec = this->result, guard = std::move(work)]() mutable { std::move(h)(ec); });
    }

    Handler handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  template <class Token>
  auto initiate(std::unique_lock<std::mutex> lock, std::weak_ptr<void> owner, Tag tag, Token token) {
    // The arguments travel with the operation, which starts only once awaited.
    // `this->` spelled out: clang takes a call by the bare name inside a
    // generic lambda for no use of the captured pointer and warns.
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, std::unique_lock<std::mutex> lock, std::weak_ptr<void> owner, Tag tag) {
          this->enqueue(std::move(handler), std::move(lock), std::move(owner), std::move(tag));
        },
        token, std::move(lock), std::move(owner), std::move(tag));
  }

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
        Woken cancelled;
        std::lock_guard guard(*mutex);
        auto queued = weak.lock();
        if (!queued) return;
        auto it = std::ranges::find(nodes_, queued);
        if (it == nodes_.end()) return;  // already woken
        take(cancelled, it, asio::error::operation_aborted);
      });
    }
    lock.unlock();
  }

  NodeList nodes_;
};

}  // namespace kelvo::platform::async::detail
