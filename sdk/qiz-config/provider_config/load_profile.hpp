#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-config/provider_config/profile_load_error.hpp"
#include "sdk/qiz-forgix-types/env.hpp"
#include "sdk/qiz-runtime/env_config/config_sections.hpp"
#include "sdk/qiz-runtime/env_config/source.hpp"
#include "sdk/qiz-runtime/fs_util/fs.hpp"

namespace qiz::config::provider_config {

using ProfileOutcome = std::expected<runtime::env_config::ConfigSections, ProfileLoadError>;

// Reads and parses the profile files; `profile_name_override`, when given,
// selects the profile instead of QIZ_PROFILE. Records go into `span`.
kelvo::platform::Awaitable<ProfileOutcome> load_profile(const runtime::fs_util::Fs& fs, const forgix::types::Env& env,
                                                        std::span<const runtime::env_config::ProfileFileSource> sources,
                                                        const std::optional<std::string>& profile_name_override,
                                                        kelvo::platform::log::Span span);

}  // namespace qiz::config::provider_config
