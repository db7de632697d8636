#include "shim/service/task/disk_throttle.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "shim/service/running_sandbox.hpp"

namespace kelvo::shim::service::task {

platform::Awaitable<ServiceResult<bool>> disk_throttle_deferred(const sandbox::SharedSandboxState& state) {
  auto locked = co_await state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*locked);
  if (running == nullptr) co_return std::unexpected(not_running(*locked));
  co_return running->disk_throttle_deferred != 0;
}

platform::Awaitable<ServiceResult<void>> apply_disk_throttle(const sandbox::SharedSandboxState& state,
                                                             const vm::SharedVmBackend& backend) {
  vm::DriveRateLimit limit;
  std::shared_ptr<std::atomic<bool>> applied;
  {
    auto locked = co_await state->lock();
    const auto* running = std::get_if<sandbox::Running>(&*locked);
    if (running == nullptr) co_return std::unexpected(not_running(*locked));
    limit = running->disk_rate_limit;
    applied = running->throttle_applied;
  }
  if (limit.bandwidth == 0 && limit.ops == 0) {
    applied->store(true);
    co_return ServiceResult<void>{};
  }
  auto locked_backend = co_await backend->lock();
  if (applied->exchange(true)) co_return ServiceResult<void>{};
  auto attached = co_await (*locked_backend)->attach_drive("overlay", std::nullopt, limit);
  if (!attached) {
    applied->store(false);
    co_return std::unexpected(HandlerError::shim("apply disk throttle: " + attached.error().to_string()));
  }
  co_return ServiceResult<void>{};
}

}  // namespace kelvo::shim::service::task
