#pragma once

#include <string>
#include <utility>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-types/type_erased_box.hpp"

namespace qiz::forgix::runtime_api {

// The operation input as it crosses the orchestrator; it renders as the
// input's own debug form and cannot be copied.
class Input {
 public:
  template <class T>
  static Input erase(T value) {
    return Input(types::TypeErasedBox::make(std::move(value)),
                 [](const types::TypeErasedBox& box) { return types::debug_string(*box.downcast<T>()); });
  }
  template <class T>
  const T* downcast() const {
    return box_.downcast<T>();
  }
  template <class T>
  T* downcast_mut() {
    return box_.downcast_mut<T>();
  }
  friend std::string debug_text(const Input& input) { return input.debug_(input.box_); }

 private:
  using DebugFn = std::string (*)(const types::TypeErasedBox&);
  Input(types::TypeErasedBox box, DebugFn debug) : box_(std::move(box)), debug_(debug) {}
  types::TypeErasedBox box_;
  DebugFn debug_;
};

// The operation output; renders as Output(<box>).
class Output {
 public:
  template <class T>
  static Output erase(T value) {
    return Output(types::TypeErasedBox::make(std::move(value)));
  }
  template <class T>
  const T* downcast() const {
    return box_.downcast<T>();
  }
  friend std::string debug_text(const Output& output) { return "Output(" + debug_text(output.box_) + ")"; }

 private:
  explicit Output(types::TypeErasedBox box) : box_(std::move(box)) {}
  types::TypeErasedBox box_;
};

// The operation's modelled error; renders as Error(<error>), displays as the
// error itself.
class Error {
 public:
  explicit Error(types::BoxError error) : error_(std::move(error)) {}
  template <class E>
  static Error erase(E error) {
    return Error(types::box_error(std::move(error)));
  }
  template <class E>
  const E* downcast() const {
    return error_->downcast<E>();
  }
  // The modelled error itself, recognisable by its own type.
  types::BoxError into_box() && { return std::move(error_); }

  const types::SdkError& as_sdk_error() const { return *error_; }
  std::string to_string() const { return error_->display(); }
  const types::SdkError* source() const { return error_->source(); }
  friend std::string debug_text(const Error& error) { return "Error(" + error.error_->debug() + ")"; }

 private:
  types::BoxError error_;
};

}  // namespace qiz::forgix::runtime_api
