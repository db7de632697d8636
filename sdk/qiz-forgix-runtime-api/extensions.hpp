#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sdk/qiz-forgix-types/type_erased_box.hpp"

namespace qiz::forgix::runtime_api {

// Values of any type attached to a request or response, one per type.
class Extensions {
 public:
  // Replaces the earlier value of T.
  template <class T>
  void insert(T value) {
    auto box = [&] {
      if constexpr (std::copy_constructible<T>) {
        return types::TypeErasedBox::make_with_clone(std::move(value));
      } else {
        return types::TypeErasedBox::make(std::move(value));
      }
    }();
    if (auto* found = find(types::type_id<T>)) {
      found->second = std::move(box);
      return;
    }
    if (values_.empty()) values_.reserve(kUsualCount);
    values_.emplace_back(types::type_id<T>, std::move(box));
  }

  template <class T>
  const T* get() const {
    const auto* found = find(types::type_id<T>);
    return found ? found->second.template downcast<T>() : nullptr;
  }

  // The values that can be copied; the others stay with this request.
  Extensions clone_cloneable() const;

  friend std::string debug_text(const Extensions&) { return "Extensions { extensions_1x: Extensions }"; }

 private:
  using Entry = std::pair<types::TypeId, types::TypeErasedBox>;

  const Entry* find(types::TypeId type) const {
    auto it = std::ranges::find(values_, type, &Entry::first);
    return it == values_.end() ? nullptr : &*it;
  }
  Entry* find(types::TypeId type) { return const_cast<Entry*>(std::as_const(*this).find(type)); }

  // A request carries a few of them: a list, searched in order, costs one
  // block where a hash map took a bucket array and a node each.
  std::vector<Entry> values_;
  // Room made at the first value, so that the next few do not move the list
  // (an operation's interceptors attach two or three per attempt).
  static constexpr std::size_t kUsualCount = 4;
};

}  // namespace qiz::forgix::runtime_api
