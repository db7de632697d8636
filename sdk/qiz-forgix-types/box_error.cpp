/*
 * Converts platform errors to SDK errors and prints error chains. box_error() and the
 * PlatformError constructor call each other, once per cause, until an error has none. Each level
 * owns a copy of its message and the next level, so the result doesn't depend on the platform
 * error's lifetime.
 */
#include "sdk/qiz-forgix-types/box_error.hpp"

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {
namespace {

class PlatformError final : public SdkError {
 public:
  explicit PlatformError(const kelvo::platform::Error& error)
      : message_(error.message()), cause_(error.cause() ? box_error(*error.cause()) : nullptr) {}
  std::string display() const override { return message_; }
  std::string debug() const override {
    return "Error { message: " + quoted_text(message_) + ", source: " + (cause_ ? "Some(" + cause_->debug() + ")" : "None") +
           " }";
  }
  const SdkError* source() const override { return cause_.get(); }

 private:
  std::string message_;
  BoxError cause_;
};

}  // namespace

BoxError box_error(const kelvo::platform::Error& error) { return std::make_shared<const PlatformError>(error); }

std::string display_error_context(const SdkError& error) {
  std::string out = error.display();
  // An error "a" caused by "b" gives "a: b" before the parentheses.
  for (const SdkError* cause = error.source(); cause; cause = cause->source()) out += ": " + cause->display();
  return out + " (" + error.debug() + ")";
}

}  // namespace qiz::forgix::types
