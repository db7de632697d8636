#pragma once

#include "platform/async/asio.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/service/handler_error.hpp"
#include "shim/vm/vm_backend.hpp"

// Disk throttling of the guest's overlay drive, which Start and Create apply.
namespace kelvo::shim::service::task {

// Whether the running sandbox put its disk throttle off until a container starts.
platform::Awaitable<ServiceResult<bool>> disk_throttle_deferred(const sandbox::SharedSandboxState& state);

// Applies the running sandbox's disk rate limit at most once per sandbox; a
// failed attempt is retried by the next call.
platform::Awaitable<ServiceResult<void>> apply_disk_throttle(const sandbox::SharedSandboxState& state,
                                                             const vm::SharedVmBackend& backend);

}  // namespace kelvo::shim::service::task
