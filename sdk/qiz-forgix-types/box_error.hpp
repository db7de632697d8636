#pragma once

#include <string>

#include "platform/error/error.hpp"
#include "sdk/qiz-forgix-error/sdk_error.hpp"

namespace qiz::forgix::types {

// Where SDK code meets platform code: the message is the display text and
// the cause the source, down the whole chain.
BoxError box_error(const kelvo::platform::Error& error);

// The chain on one line: each error's text joined by ": ", then the outermost
// error's debug form in parentheses.
std::string display_error_context(const SdkError& error);

}  // namespace qiz::forgix::types
