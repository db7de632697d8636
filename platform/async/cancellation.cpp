#include "platform/async/cancellation.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <optional>
#include <variant>

#include <boost/container/small_vector.hpp>

#include "platform/async/detail/wait_queue.hpp"
#include "platform/async/recycled.hpp"

namespace kelvo::platform::async {

namespace {

// What a cancel runs: a callback, or a child token to cancel in turn (held
// as it is, without a callback around it).
using ChildLink = std::weak_ptr<detail::CancellationState>;
using Callback = std::move_only_function<void()>;
using OnCancel = std::variant<Callback, ChildLink>;

// Ordered by id, as ids only grow. A vector keeps its room after an erase, so
// a token that registers and drops callbacks in turn (one per call or task)
// allocates nothing for them once warm; the first two take no room at all.
using Callbacks = boost::container::small_vector<std::pair<std::uint64_t, OnCancel>, 2>;

}  // namespace

struct detail::CancellationState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  Callbacks callbacks;
  // The callback a cancel is running (0: none), on which thread, and where
  // reset() waits for it to end.
  std::uint64_t running = 0;
  std::thread::id runner;
  std::condition_variable ran;
  detail::WaitQueue<> waiters;
  // A child's link to its parent, dropped with the child.
  CancellationRegistration parent_link;
};

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { reset(); }

void CancellationRegistration::reset() {
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mutex);
    auto& callbacks = state->callbacks;
    const auto it = std::ranges::lower_bound(callbacks, id_, {}, &Callbacks::value_type::first);
    if (it != callbacks.end() && it->first == id_) {
      callbacks.erase(it);
    } else if (state->running == id_ && state->runner != std::this_thread::get_id()) {
      state->ran.wait(lock, [&] { return state->running != id_; });
    }
  }
  state_.reset();
}

namespace {

// Registers `what` unless the token is cancelled already (`what` is then left
// to the caller); the id it got.
std::optional<std::uint64_t> add_on_cancel(detail::CancellationState& state, OnCancel& what) {
  std::lock_guard lock(state.mutex);
  if (state.cancelled) return std::nullopt;
  const auto id = state.next_id++;
  state.callbacks.emplace_back(id, std::move(what));
  return id;
}

}  // namespace

CancellationToken::CancellationToken() : state_(make_recycled<State>()) {}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  OnCancel link(ChildLink(child.state_));
  if (const auto id = add_on_cancel(*state_, link)) {
    child.state_->parent_link = CancellationRegistration(state_, *id);
  } else {
    child.cancel();
  }
  return child;
}

void CancellationToken::cancel() const {
  {
    detail::WaitQueue<>::Woken woken;
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->waiters.take_all(woken);
  }
  // Callbacks registered from here on run in their registration's call.
  std::unique_lock lock(state_->mutex);
  // One at a time, each left registered until it is taken, so that a reset()
  // meanwhile either removes it or knows to wait for it.
  while (!state_->callbacks.empty()) {
    auto [id, what] = std::move(state_->callbacks.front());
    state_->callbacks.erase(state_->callbacks.begin());
    state_->running = id;
    state_->runner = std::this_thread::get_id();
    lock.unlock();
    if (auto* callback = std::get_if<Callback>(&what)) {
      (*callback)();
    } else if (auto child = std::get<ChildLink>(what).lock()) {
      CancellationToken(std::move(child)).cancel();
    }
    what = OnCancel();  // what the callback holds goes before reset() can return
    lock.lock();
    state_->running = 0;
    state_->ran.notify_all();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationRegistration CancellationToken::on_cancel(Callback callback) const {
  OnCancel what(std::move(callback));
  if (const auto id = add_on_cancel(*state_, what)) return CancellationRegistration(state_, *id);
  std::get<Callback>(what)();
  return {};
}

namespace {

Awaitable<void> wait_cancelled(std::shared_ptr<detail::CancellationState> state) {
  std::unique_lock lock(state->mutex);
  if (state->cancelled) co_return;
  co_await state->waiters.wait(std::move(lock), state);
}

Awaitable<bool> wait_cancelled_quietly(std::shared_ptr<detail::CancellationState> state) {
  std::unique_lock lock(state->mutex);
  if (state->cancelled) co_return true;
  co_return co_await state->waiters.woken(std::move(lock), state);
}

}  // namespace

Awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

Awaitable<bool> CancellationToken::cancelled_quietly() const { return wait_cancelled_quietly(state_); }

}  // namespace kelvo::platform::async
