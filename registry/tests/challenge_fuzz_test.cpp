// Any bytes as a WWW-Authenticate value: the parsers must never crash, and a
// Bearer challenge found is always one the full parse also finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/challenge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto challenges = kelvo::registry::parse_challenges(value);
  const auto bearer = kelvo::registry::bearer_challenge(value);
  if (bearer && !challenges) std::abort();
  return 0;
}
