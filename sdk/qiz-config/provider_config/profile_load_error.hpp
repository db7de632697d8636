#pragma once

#include <concepts>
#include <string>
#include <variant>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-runtime/env_config/parse_error.hpp"
#include "sdk/qiz-runtime/env_config/source.hpp"

namespace qiz::config::provider_config {

// Why the profile files gave no profile: an explicit file that could not be
// read, or a grammar fault. The inner error is the source.
class ProfileLoadError {
 public:
  static ProfileLoadError could_not_read_file(runtime::env_config::CouldNotReadConfigFile error);
  static ProfileLoadError parse_error(runtime::env_config::EnvConfigParseError error);

  const std::variant<runtime::env_config::CouldNotReadConfigFile, runtime::env_config::EnvConfigParseError>& value()
      const {
    return value_;
  }
  std::string to_string() const;
  const forgix::types::SdkError* source() const { return source_.get(); }
  friend std::string debug_text(const ProfileLoadError& error);

 private:
  // Constrained to the two causes: unconstrained, it made clang's check of
  // std::expected<T, ProfileLoadError>'s converting constructors recurse.
  template <class Inner>
    requires std::same_as<Inner, runtime::env_config::CouldNotReadConfigFile> ||
             std::same_as<Inner, runtime::env_config::EnvConfigParseError>
  explicit ProfileLoadError(Inner inner) : value_(inner), source_(forgix::types::box_error(std::move(inner))) {}

  std::variant<runtime::env_config::CouldNotReadConfigFile, runtime::env_config::EnvConfigParseError> value_;
  forgix::types::BoxError source_;
};

}  // namespace qiz::config::provider_config
