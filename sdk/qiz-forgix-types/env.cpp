/*
 * Looks settings up in an injected map or in the process environment, and returns a missing or
 * non-UTF-8 variable as a VarError value.
 */
#include "sdk/qiz-forgix-types/env.hpp"

#include <cstdlib>

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {

std::string VarError::to_string() const {
  if (kind_ == Kind::NotPresent) return "environment variable not found";
  return "environment variable was not valid unicode: " + quoted_text(kelvo::platform::bytes::lossy_utf8(raw_));
}

Env Env::from_map(std::map<std::string, std::string> variables) {
  return Env(std::make_shared<const std::map<std::string, std::string, std::less<>>>(variables.begin(), variables.end()));
}

std::expected<std::string, VarError> Env::get(std::string_view name) const {
  // A null map stands for the process environment; an injected map, even an empty one, hides it,
  // and its values skip the UTF-8 check.
  if (variables_) {
    auto it = variables_->find(name);
    if (it == variables_->end()) return std::unexpected(VarError::not_present());
    return it->second;
  }
  // getenv needs a terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::unexpected(VarError::not_present());
  if (!kelvo::platform::bytes::is_utf8(value)) return std::unexpected(VarError::not_unicode(value));
  return std::string(value);
}

}  // namespace qiz::forgix::types
