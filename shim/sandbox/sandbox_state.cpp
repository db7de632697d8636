/*
 * Gives handlers checked access to the life-cycle variant: look at the running record, take it
 * away for a teardown, or read the start time. Nothing here locks, so the caller holds the
 * sandbox-state lock around each call.
 */
#include "shim/sandbox/sandbox_state.hpp"

namespace kelvo::shim::sandbox {

namespace {

SandboxError not_running() { return SandboxError::other("sandbox not running"); }

}  // namespace

SandboxResult<Running*> SandboxState::running() {
  // The pointer reaches into the variant itself and dangles once the state moves on.
  if (auto* record = std::get_if<Running>(this)) return record;
  if (std::holds_alternative<Stopped>(*this)) return std::unexpected(SandboxError::other("sandbox stopped"));
  return std::unexpected(not_running());
}

SandboxResult<std::optional<Running>> SandboxState::take_running() {
  if (std::holds_alternative<Stopped>(*this)) return std::optional<Running>();
  auto* record = std::get_if<Running>(this);
  if (record == nullptr) return std::unexpected(not_running());
  // Moved out before emplace, which destroys the record in place; the start time is then read from
  // the taken copy.
  std::optional<Running> taken(std::move(*record));
  emplace<Stopped>(Stopped{taken->started_at});
  return taken;
}

std::optional<google::protobuf::Timestamp> SandboxState::started_at() const {
  if (const auto* record = std::get_if<Running>(this)) return record->started_at;
  if (const auto* stopped = std::get_if<Stopped>(this)) return stopped->started_at;
  return std::nullopt;
}

}  // namespace kelvo::shim::sandbox
