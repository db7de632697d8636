#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <utility>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::forgix::types {

// What every SDK error offers: a short display text, a debug form, the error
// that caused it (reached through source(), never embedded in the text), and
// a type check for downcasting.
class SdkError {
 public:
  virtual ~SdkError() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  virtual const SdkError* source() const { return nullptr; }

  // The error as an E, or nullptr when it is another type.
  template <class E>
  const E* downcast() const;
};

// An owned, shareable SDK error of any type.
using BoxError = std::shared_ptr<const SdkError>;

namespace detail {

// An error value of type E seen through the interface: E's to_string() is
// the display text, its debug_string the debug form, and its source() (when
// it has one) the cause.
template <class E>
class BoxedError final : public SdkError {
 public:
  explicit BoxedError(E error) : error_(std::move(error)) {}
  std::string display() const override { return error_.to_string(); }
  std::string debug() const override { return debug_string(error_); }
  const SdkError* source() const override {
    if constexpr (requires { { error_.source() } -> std::convertible_to<const SdkError*>; }) {
      return error_.source();
    } else {
      return nullptr;
    }
  }
  const E& value() const { return error_; }

 private:
  E error_;
};

}  // namespace detail

template <class E>
const E* SdkError::downcast() const {
  auto* boxed = dynamic_cast<const detail::BoxedError<E>*>(this);
  return boxed ? &boxed->value() : nullptr;
}

template <class E>
BoxError box_error(E error) {
  return std::make_shared<const detail::BoxedError<E>>(std::move(error));
}

}  // namespace qiz::forgix::types
