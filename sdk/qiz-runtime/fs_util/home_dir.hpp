#pragma once

#include <optional>
#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-types/env.hpp"

namespace qiz::runtime::fs_util {

// The home directory from `HOME`, or none. An empty value is none: it would
// make "~" paths relative to the working directory. Its record goes into
// `span`.
std::optional<std::string> home_dir(const forgix::types::Env& env, const kelvo::platform::log::Span& span);

}  // namespace qiz::runtime::fs_util
