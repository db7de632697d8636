// Any bytes as a cache duration and as a plugin's answer: neither reader may
// crash, and a duration read twice reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/credential_provider/duration.hpp"
#include "registry/credential_provider/plugin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace credential_provider = kelvo::registry::credential_provider;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (credential_provider::parse_duration(text) != credential_provider::parse_duration(text)) std::abort();
  (void)credential_provider::parse_plugin_response(text);
  return 0;
}
