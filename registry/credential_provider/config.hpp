#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::registry::credential_provider {

struct EnvEntry {
  std::string name;
  std::string value;
};

// One plugin of the configuration file, in file order.
struct ProviderEntry {
  std::string name;
  std::vector<std::string> match_images;
  std::string default_cache_duration = "0s";
  std::string api_version;
  std::vector<std::string> args;
  std::vector<EnvEntry> env;
};

// Reads a CredentialProviderConfig document: exactly one JSON object with a
// `providers` array of objects. Unknown keys are skipped at every level; a
// repeated key, a missing required key, a wrong type or trailing text fails
// with the JSON reader's message.
platform::Result<std::vector<ProviderEntry>> parse_config(std::string_view text);

}  // namespace kelvo::registry::credential_provider
