#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-error/type_id.hpp"

namespace qiz::forgix::types {

// An owned value of any type with its debug renderer and, for copyable
// types stored that way, a clone function. The value reads back only as
// the type it was stored as.
class TypeErasedBox {
 public:
  using DebugFn = std::function<std::string(const TypeErasedBox&)>;
  using CloneFn = std::function<TypeErasedBox(const TypeErasedBox&)>;

  template <class T>
  static TypeErasedBox make(T value) {
    return TypeErasedBox(type_id<T>, new T(std::move(value)), &destroy<T>, debug_fn<T>(), nullptr);
  }

  template <class T>
    requires std::copy_constructible<T>
  static TypeErasedBox make_with_clone(T value) {
    return TypeErasedBox(type_id<T>, new T(std::move(value)), &destroy<T>, debug_fn<T>(), clone_fn<T>());
  }

  TypeErasedBox(TypeErasedBox&&) noexcept = default;
  TypeErasedBox& operator=(TypeErasedBox&&) noexcept = default;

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

  TypeErasedBox(TypeId type, void* value, Deleter deleter, std::shared_ptr<const DebugFn> debug,
                std::shared_ptr<const CloneFn> clone)
      : type_(type), value_(value, deleter), debug_(std::move(debug)), clone_(std::move(clone)) {}

  template <class T>
  static void destroy(void* value) {
    delete static_cast<T*>(value);
  }

  template <class T>
  static std::shared_ptr<const DebugFn> debug_fn() {
    static const auto fn = std::make_shared<const DebugFn>(
        [](const TypeErasedBox& box) { return debug_string(*box.downcast<T>()); });
    return fn;
  }

  template <class T>
  static std::shared_ptr<const CloneFn> clone_fn() {
    static const auto fn = std::make_shared<const CloneFn>([](const TypeErasedBox& box) {
      return TypeErasedBox(box.type_, new T(*box.downcast<T>()), &destroy<T>, box.debug_, box.clone_);
    });
    return fn;
  }

  TypeId type_;
  std::unique_ptr<void, Deleter> value_;
  std::shared_ptr<const DebugFn> debug_;
  std::shared_ptr<const CloneFn> clone_;
};

}  // namespace qiz::forgix::types
