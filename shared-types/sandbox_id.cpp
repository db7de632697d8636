/*
 * Admits an id once its characters and then its length pass, and sorts recorded owner ids by
 * comparing the whole id before the short prefix.
 */
#include "shared-types/sandbox_id.hpp"

#include "shared-types/validators.hpp"

namespace kelvo::shared_types {

platform::Result<SandboxId> SandboxId::parse(std::string text) {
  if (auto valid = validate_id_chars("sandbox id", text); !valid) return std::unexpected(std::move(valid.error()));
  if (text.size() < kMinLength) {
    return std::unexpected(
        platform::Error(fmt::format("sandbox id must be at least {} bytes (got {})", kMinLength, text.size())));
  }
  return SandboxId(std::move(text));
}

SandboxId::OwnerMatch SandboxId::match_owner(std::string_view recorded_id) const {
  if (recorded_id == id_) return OwnerMatch::Same;
  // The full ids differ here, so a 12-byte record equal to the start of a longer id lands on this
  // line; an 11-byte record cannot match.
  if (recorded_id.starts_with(short_id())) return OwnerMatch::SharedShortId;
  return OwnerMatch::Unrelated;
}

}  // namespace kelvo::shared_types
