#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/log/span.hpp"
#include "sdk/qiz-runtime/env_config/parse_error.hpp"
#include "sdk/qiz-runtime/env_config/profile_file.hpp"
#include "sdk/qiz-runtime/env_config/property.hpp"

namespace qiz::runtime::env_config {

// The profile files of one load, merged: later files win property by property.
struct ConfigSections {
  std::string selected_profile;
  std::unordered_map<std::string, ConfigProfile> profiles;
  std::unordered_map<std::string, SsoSessionSection> sso_sessions;
  SubPropertyMap other_sections;

  // Parses and merges `files` in order; a grammar fault in any stops the
  // load. What is dropped is warned about in `span`.
  static std::expected<ConfigSections, EnvConfigParseError> parse(std::span<const LoadedProfileFile> files,
                                                                  std::string selected_profile,
                                                                  const kelvo::platform::log::Span& span);

  // `key` of the selected profile, in any ASCII case.
  std::optional<std::string_view> get(std::string_view key) const;
};

}  // namespace qiz::runtime::env_config
