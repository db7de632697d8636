#include "sdk/qiz-config/provider_config/load_profile.hpp"

namespace qiz::config::provider_config {

using kelvo::platform::Awaitable;
using runtime::env_config::ConfigSections;

Awaitable<ProfileOutcome> load_profile(const runtime::fs_util::Fs& fs, const forgix::types::Env& env,
                                       std::span<const runtime::env_config::ProfileFileSource> sources,
                                       const std::optional<std::string>& profile_name_override,
                                       kelvo::platform::log::Span span) {
  auto source = co_await runtime::env_config::load_profile_source(fs, env, sources, span);
  if (!source) co_return std::unexpected(ProfileLoadError::could_not_read_file(std::move(source.error())));
  auto sections = ConfigSections::parse(source->files, profile_name_override.value_or(source->profile), span);
  if (!sections) co_return std::unexpected(ProfileLoadError::parse_error(std::move(sections.error())));
  co_return std::move(*sections);
}

}  // namespace qiz::config::provider_config
