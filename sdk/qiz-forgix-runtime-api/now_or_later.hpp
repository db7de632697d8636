#pragma once

#include <utility>
#include <variant>

#include "platform/async/asio.hpp"

namespace qiz::forgix::runtime_api {

// A result that is either here already or comes from a coroutine; awaiting
// a ready one does not suspend.
template <class T>
class NowOrLater {
 public:
  using Later = kelvo::platform::Awaitable<T>;

  static NowOrLater ready(T value) { return NowOrLater(std::move(value)); }
  static NowOrLater later(Later work) { return NowOrLater(std::move(work)); }

  bool is_ready() const { return state_.index() == 0; }

  // Consumes the value; the awaitable owns it from here on. Work not done
  // yet is handed over as it is, without a frame of its own around it.
  Later get() && {
    if (auto* later = std::get_if<1>(&state_)) return std::move(*later);
    return take(std::move(std::get<0>(state_)));
  }

  // The value itself when it is ready: unlike awaiting get(), no coroutine
  // frame is made, which a cache hit on a hot path notices.
  T take_ready() && { return std::move(std::get<0>(state_)); }

 private:
  static Later take(T value) { co_return std::move(value); }

  explicit NowOrLater(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  explicit NowOrLater(Later work) : state_(std::in_place_index<1>, std::move(work)) {}

  std::variant<T, Later> state_;
};

}  // namespace qiz::forgix::runtime_api
