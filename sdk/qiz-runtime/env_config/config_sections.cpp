#include "sdk/qiz-runtime/env_config/config_sections.hpp"

#include <utility>

#include "sdk/qiz-runtime/env_config/normalize.hpp"
#include "sdk/qiz-runtime/env_config/parse.hpp"

namespace qiz::runtime::env_config {

std::expected<ConfigSections, EnvConfigParseError> ConfigSections::parse(std::span<const LoadedProfileFile> files,
                                                                         std::string selected_profile,
                                                                         const kelvo::platform::log::Span& span) {
  ConfigSections sections;
  sections.selected_profile = std::move(selected_profile);
  for (const LoadedProfileFile& file : files) {
    auto raw = parse_profile_file(file);
    if (!raw) return std::unexpected(std::move(raw.error()));
    merge_file(sections, *raw, file.kind, span);
  }
  return sections;
}

std::optional<std::string_view> ConfigSections::get(std::string_view key) const {
  const auto profile = profiles.find(selected_profile);
  if (profile == profiles.end()) return std::nullopt;
  return profile->second.get(key);
}

}  // namespace qiz::runtime::env_config
