/*
 * Maps state texts from the service to known kinds and back to debug names, both through one table
 * searched in order; unmatched text is kept in an Unknown state.
 */
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/life_cycle_state.hpp"

#include <array>
#include <utility>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {
namespace {

struct KnownState {
  LifeCycleState::Kind kind;
  std::string_view wire;
  std::string_view name;
};

// A new Kind needs a row here, or its text is read as Unknown.
constexpr std::array<KnownState, 6> kKnownStates{{
    {LifeCycleState::Kind::Available, "available", "Available"},
    {LifeCycleState::Kind::Creating, "creating", "Creating"},
    {LifeCycleState::Kind::Deleted, "deleted", "Deleted"},
    {LifeCycleState::Kind::Deleting, "deleting", "Deleting"},
    {LifeCycleState::Kind::Error, "error", "Error"},
    {LifeCycleState::Kind::Updating, "updating", "Updating"},
}};

}  // namespace

LifeCycleState LifeCycleState::from_wire(std::string_view text) {
  for (const KnownState& known : kKnownStates) {
    // The unknown text stays empty for known kinds, so the defaulted equality depends on the kind
    // alone.
    if (known.wire == text) return LifeCycleState(known.kind, {});
  }
  return unknown(std::string(text));
}

std::string debug_text(const LifeCycleState& state) {
  if (const UnknownVariantValue* unknown = state.unknown_value()) {
    return "Unknown(UnknownVariantValue(" + forgix::types::quoted_text(unknown->text) + "))";
  }
  for (const KnownState& known : kKnownStates) {
    if (known.kind == state.kind()) return std::string(known.name);
  }
  // No current kind gets here: Unknown returned above and the other six have rows.
  return "Unknown";
}

}  // namespace qiz::sdk::yrs::describe_mount_targets
