// Any bytes as the configuration file: the loader must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/runtime_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto config = kelvo::config::RuntimeConfig::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)config.credential_provider_bin_dir_or_default();
  return 0;
}
