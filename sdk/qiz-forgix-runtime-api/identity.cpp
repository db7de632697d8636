#include "sdk/qiz-forgix-runtime-api/identity.hpp"

#include <fmt/format.h>

namespace qiz::forgix::runtime_api {

std::string debug_text(const Identity& identity) {
  std::string out = "Identity { data: " + identity.debug_data_(identity.data_.get()) +
                    ", expiration: " + types::debug_string(identity.expiration_);
  if (identity.properties_) {
    std::size_t index = 0;
    for (const auto& [type, property] : *identity.properties_) {
      out += fmt::format(", property_{}: {}", index++, debug_text(*property));
    }
  }
  return out + " }";
}

}  // namespace qiz::forgix::runtime_api
