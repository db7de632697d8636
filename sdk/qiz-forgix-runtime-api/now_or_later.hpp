#pragma once

#include <cstddef>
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

  // The value goes straight into place: a result such as an endpoint or a
  // selected identity is several containers, each move of them a cost.
  static NowOrLater ready(T value) { return NowOrLater(std::in_place_index<0>, std::move(value)); }
  static NowOrLater later(Later work) { return NowOrLater(std::in_place_index<1>, std::move(work)); }

  bool is_ready() const { return state_.index() == 0; }

  // Consumes the value; the awaitable owns it from here on. Work not done
  // yet is handed over as it is, without a frame of its own around it.
  Later get() && {
    if (auto* later = std::get_if<1>(&state_)) return std::move(*later);
    return take(std::move(std::get<0>(state_)));
  }

  // The work still to await, or null once the value is here. Awaiting it
  // and handing its value to settle() makes the value ready:
  //   if (auto* later = result.pending()) result.settle(co_await std::move(*later));
  // which, unlike awaiting get(), makes no frame when the value is here
  // already, as a cache hit on a hot path finds it.
  Later* pending() { return std::get_if<1>(&state_); }
  void settle(T value) { state_.template emplace<0>(std::move(value)); }

  // The value itself when it is ready.
  T take_ready() && { return std::move(std::get<0>(state_)); }

 private:
  static Later take(T value) { co_return std::move(value); }

  template <std::size_t I, class V>
  NowOrLater(std::in_place_index_t<I> index, V&& value) : state_(index, std::forward<V>(value)) {}

  std::variant<T, Later> state_;
};

}  // namespace qiz::forgix::runtime_api
