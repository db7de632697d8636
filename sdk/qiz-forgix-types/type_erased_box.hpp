#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/recycled.hpp"
#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-error/type_id.hpp"

namespace qiz::forgix::types {

// An owned value of any type with its debug renderer and, for copyable
// types stored that way, a clone function. The value reads back only as
// the type it was stored as.
class TypeErasedBox {
 public:
  using DebugFn = std::string (*)(const TypeErasedBox&);
  using CloneFn = TypeErasedBox (*)(const TypeErasedBox&);

  template <class T>
  static TypeErasedBox make(T value) {
    return TypeErasedBox(type_id<T>, hold<T>(std::move(value)), &destroy<T>, &debug_of<T>, nullptr);
  }

  template <class T>
  requires std::copy_constructible<T>
  static TypeErasedBox make_with_clone(T value) {
    return TypeErasedBox(type_id<T>, hold<T>(std::move(value)), &destroy<T>, &debug_of<T>, &clone_of<T>);
  }

  // A box moved from holds nothing and cannot be cloned.
  TypeErasedBox(TypeErasedBox&& other) noexcept
      : type_(other.type_),
        value_(std::move(other.value_)),
        debug_(std::exchange(other.debug_, nullptr)),
        clone_(std::exchange(other.clone_, nullptr)) {}
  TypeErasedBox& operator=(TypeErasedBox&& other) noexcept {
    type_ = other.type_;
    value_ = std::move(other.value_);
    debug_ = std::exchange(other.debug_, nullptr);
    clone_ = std::exchange(other.clone_, nullptr);
    return *this;
  }

  TypeId type() const { return type_; }
  bool cloneable() const { return clone_ != nullptr; }

  // A copy through the clone function; nothing when the box has none.
  std::optional<TypeErasedBox> try_clone() const;

  template <class T>
  const T* downcast() const {
    return type_ == type_id<T> ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <class T>
  T* downcast_mut() {
    return type_ == type_id<T> ? static_cast<T*>(value_.get()) : nullptr;
  }

  // "TypeErasedBox[Clone]:" or "TypeErasedBox[!Clone]:" and the value's rendering.
  friend std::string debug_text(const TypeErasedBox& box);

 private:
  using Deleter = void (*)(void*);

  TypeErasedBox(TypeId type, void* value, Deleter deleter, DebugFn debug, CloneFn clone)
      : type_(type), value_(value, deleter), debug_(debug), clone_(clone) {}

  // An invocation boxes a dozen values into its layers, its request's
  // extensions and its endpoint, and drops them as it ends.
  template <class T, class Arg>
  static T* hold(Arg&& value) {
    return kelvo::platform::async::new_recycled<T>(std::forward<Arg>(value));
  }

  template <class T>
  static void destroy(void* value) {
    kelvo::platform::async::delete_recycled(static_cast<T*>(value));
  }

  // Plain functions per type: a box costs no reference counting for them.
  template <class T>
  static std::string debug_of(const TypeErasedBox& box) {
    return debug_string(*box.downcast<T>());
  }

  template <class T>
  static TypeErasedBox clone_of(const TypeErasedBox& box) {
    return TypeErasedBox(box.type_, hold<T>(*box.downcast<T>()), &destroy<T>, box.debug_, box.clone_);
  }

  TypeId type_;
  std::unique_ptr<void, Deleter> value_;
  DebugFn debug_;
  CloneFn clone_;
};

}  // namespace qiz::forgix::types
