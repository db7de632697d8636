#pragma once

#include <filesystem>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "shim/sandbox/sandbox_state.hpp"

// Watches the agent connection of a running sandbox: probes it every 5 s,
// rebuilds it (re-applying the pod policy) when it dies, and declares the
// guest gone by cancelling the guest-dead token when the agent does not come
// back.
namespace kelvo::shim::sandbox {

// Runs until the guest-dead token is cancelled (by someone else, or by the
// monitor when it gives up). Started once per sandbox as a detached task.
platform::Awaitable<void> monitor(std::filesystem::path vsock_path, sandbox::SharedSandboxState state,
                                  platform::async::CancellationToken guest_dead,
                                  platform::async::Clock& clock = platform::async::real_clock());

// One probe of the running state's task client, with up to two retries:
// healthy when the agent answers at all (a status reply counts). A sandbox
// that is not running is healthy. The error is the last attempt's.
platform::Awaitable<platform::Result<void>> health_check(sandbox::SharedSandboxState state,
                                                         platform::async::Clock& clock = platform::async::real_clock());

}  // namespace kelvo::shim::sandbox
