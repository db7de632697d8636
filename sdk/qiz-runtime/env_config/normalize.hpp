#pragma once

#include "platform/log/span.hpp"
#include "sdk/qiz-runtime/env_config/config_sections.hpp"
#include "sdk/qiz-runtime/env_config/parse.hpp"
#include "sdk/qiz-runtime/env_config/profile_file.hpp"

namespace qiz::runtime::env_config {

// Merges one parsed file into `into`: invalid sections, keys and sub-properties
// are dropped with a warning in `span`, never an error.
void merge_file(ConfigSections& into, const RawSectionMap& file, ProfileFileKind kind,
                const kelvo::platform::log::Span& span);

}  // namespace qiz::runtime::env_config
