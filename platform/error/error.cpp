#include "platform/error/error.hpp"


#include <fmt/format.h>

#include "platform/error/os_error.hpp"

namespace kelvo::platform {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, Error cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::os(int err) {
  Error error(os_error_text(err));
  error.os_errno_ = err;
  return error;
}

Error Error::os_named(int err) {
  Error error(errno_name_text(err));
  error.os_errno_ = err;
  return error;
}

Error Error::from_errno(std::string_view what, int err) {
  Error error(fmt::format("{}: {}", what, os_error_text(err)));
  error.os_errno_ = err;
  return error;
}

Error Error::with_context(std::string context) const& { return Error(std::move(context), *this); }

Error Error::with_context(std::string context) && { return Error(std::move(context), std::move(*this)); }

std::string Error::to_string() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

}  // namespace kelvo::platform
