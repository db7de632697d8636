#pragma once

#include <unordered_map>
#include <string>

#include "sdk/qiz-forgix-types/type_erased_box.hpp"

namespace qiz::forgix::runtime_api {

// Values of any type attached to a request or response, one per type.
class Extensions {
 public:
  // Replaces the earlier value of T.
  template <class T>
  void insert(T value) {
    if constexpr (std::copy_constructible<T>) {
      values_.insert_or_assign(types::type_id<T>, types::TypeErasedBox::make_with_clone(std::move(value)));
    } else {
      values_.insert_or_assign(types::type_id<T>, types::TypeErasedBox::make(std::move(value)));
    }
  }

  template <class T>
  const T* get() const {
    auto it = values_.find(types::type_id<T>);
    return it == values_.end() ? nullptr : it->second.template downcast<T>();
  }

  // The values that can be copied; the others stay with this request.
  Extensions clone_cloneable() const;

  friend std::string debug_text(const Extensions&) { return "Extensions { extensions_1x: Extensions }"; }

 private:
  std::unordered_map<types::TypeId, types::TypeErasedBox, types::TypeIdHash> values_;
};

}  // namespace qiz::forgix::runtime_api
