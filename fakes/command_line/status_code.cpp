#include "fakes/command_line/status_code.hpp"

#include "platform/ttrpc/status.hpp"

namespace kelvo::fakes {

std::optional<std::int32_t> status_code_named(std::string_view name) {
  // Canonical codes run from OK to UNAUTHENTICATED.
  constexpr auto kLastCode = static_cast<std::int32_t>(platform::ttrpc::Code::Unauthenticated);
  for (std::int32_t code = 0; code <= kLastCode; ++code) {
    if (platform::ttrpc::code_name(code) == name) return code;
  }
  return std::nullopt;
}

}  // namespace kelvo::fakes
