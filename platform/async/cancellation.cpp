#include "platform/async/cancellation.hpp"

#include <map>

#include "platform/async/detail/wait_queue.hpp"

namespace kelvo::platform::async {

struct detail::CancellationState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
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
    std::lock_guard lock(state->mutex);
    state->callbacks.erase(id_);
  }
  state_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  child.state_->parent_link = on_cancel([weak = std::weak_ptr<State>(child.state_)] {
    if (auto state = weak.lock()) CancellationToken(std::move(state)).cancel();
  });
  return child;
}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
    state_->waiters.wake_all();
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      const auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancellationRegistration(state_, id);
    }
  }
  callback();
  return {};
}

namespace {

Awaitable<void> wait_cancelled(std::shared_ptr<detail::CancellationState> state) {
  std::unique_lock lock(state->mutex);
  if (state->cancelled) co_return;
  co_await state->waiters.wait(std::move(lock), state);
}

}  // namespace

Awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace kelvo::platform::async
