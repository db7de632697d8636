// Any bytes as a config file and a credentials file (split at the first NUL):
// the parser must never crash, and whatever it returns must be readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/qiz-runtime/env_config/config_sections.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiz::runtime::env_config;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  std::vector<LoadedProfileFile> files{{ProfileFileKind::Config, "config", std::string(input.substr(0, split))}};
  if (split != std::string_view::npos) {
    files.push_back({ProfileFileKind::Credentials, std::nullopt, std::string(input.substr(split + 1))});
  }
  const auto parsed = ConfigSections::parse(files, "default", {});
  if (!parsed) {
    (void)parsed.error().to_string();
    return 0;
  }
  for (const auto& [name, profile] : parsed->profiles) (void)profile.get(name);
  for (const auto& [key, value] : parsed->other_sections.entries()) (void)key.to_string();
  (void)parsed->get("region");
  return 0;
}
