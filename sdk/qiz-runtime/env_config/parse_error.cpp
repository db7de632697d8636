#include "sdk/qiz-runtime/env_config/parse_error.hpp"

#include <fmt/format.h>

namespace qiz::runtime::env_config {

std::string EnvConfigParseError::to_string() const {
  return fmt::format("error parsing {} on line {}:\n  {}", location.path, location.line_number, message);
}

}  // namespace qiz::runtime::env_config
