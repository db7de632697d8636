/*
 * Takes a sandbox apart on the host and reports what could not be removed. Each public entry point
 * ends in shielded_teardown, which runs the fixed sequence of run_teardown as a task of its own.
 * The overloads that take a FailedStart first unpack it through take_network, while the
 * teardown_while_serving pair wraps the sequence in a read and a rewrite of the shim's address
 * file. An empty result means the VM stop and the network clean-up succeeded. A FailedStart means
 * something may remain, and its network is set only when that clean-up failed.
 */
#include "shim/sandbox/teardown.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>

#include "platform/async/shielded.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/vmm_scope_slot.hpp"
#include "shim/state/state_dir.hpp"
#include "shim/state/state_file.hpp"
#include "shim/vm/stop/remove_dir.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace log = platform::log;
using platform::Awaitable;

Awaitable<void> shutdown_agent(KelvoSandboxShim& shim, protocol::TaskClient task) {
  // A guest already known to be dead gets 2 s instead of 30 s, so that a call it is unlikely to
  // answer does not hold up the VM stop.
  const std::chrono::nanoseconds timeout =
      shim.signals.guest_dead.is_cancelled() ? kDeadGuestShutdownTimeout : kAgentShutdownTimeout;
  // The RPC context carries the same limit as the local timer, in nanoseconds: 30 s becomes
  // 30,000,000,000.
  const protocol::Context context(timeout.count());
  const containerd::task::v2::ShutdownRequest request;
  // Two layers of result: the outer one is empty when the timer won, the inner one holds the RPC's
  // own error. None of the three outcomes is returned, since the VM is stopped next in each case.
  auto outcome = co_await platform::async::with_timeout(*shim.services.clock, timeout, task.shutdown(context, request));
  if (!outcome) {
    log::warn(kShimLogTarget, "teardown: agent shutdown timed out after {}, proceeding to SIGKILL",
              platform::duration_text(timeout));
  } else if (!*outcome) {
    log::warn(kShimLogTarget, "teardown: agent shutdown RPC failed: {}", outcome->error().to_string());
  } else {
    log::info(kShimLogTarget, "teardown: agent shutdown completed, guest volumes unmounted");
  }
}

// Whether the VM is known to be gone.
Awaitable<bool> stop_vm(KelvoSandboxShim& shim) {
  // The backend lock is held until the coroutine returns, so it spans the whole stop.
  auto backend = co_await shim.vm.backend->lock();
  auto stopped = co_await (*backend)->stop();
  if (stopped) co_return true;
  log::warn(kShimLogTarget, "teardown: failed to stop VM: {}", stopped.error().to_string());
  co_return false;
}

// The record of the networking still in the pod's namespace, or none once it is gone.
Awaitable<std::shared_ptr<HostNetwork>> cleanup_network(KelvoSandboxShim& shim, HostNetwork network,
                                                        network::PodInterface pod_interface) {
  auto cleaned =
      co_await shim.host.networking->cleanup(network.network.tap_name, network.network.netns_path, pod_interface);
  if (!cleaned) log::warn(kShimLogTarget, "teardown: failed to cleanup network: {}", cleaned.error().to_string());
  // The connection limits go after the links, whether or not those went.
  co_await release_guards(network);
  if (cleaned) co_return nullptr;
  // The record is moved only here, because the clean-up call and release_guards both still work on
  // it.
  co_return std::make_shared<HostNetwork>(std::move(network));
}

Awaitable<void> remove_state_dir(KelvoSandboxShim& shim) {
  const auto dir = state::state_dir(shim.services.paths, shim.sandbox_id.full());
  // A missing directory is reported like any other failure to remove it.
  auto find = [dir] {
    // lstat does not follow a symbolic link, so a dangling link still counts as present. errno
    // belongs to the thread, so it has to be read inside the pool job.
    struct stat status {};
    return ::lstat(dir.c_str(), &status) == 0 ? 0 : errno;
  };
  const auto found = co_await shim.services.pool->run(std::move(find));
  // Zero means the path exists. A pool job that gave no result counts as EIO, and a missing
  // directory gives ENOENT, which skips the removal and ends in the warning below.
  const int missing = found ? *found : EIO;
  std::error_code error(missing, std::system_category());
  if (!missing) {
    auto removed = co_await vm::stop::remove_dir_all_blocking(*shim.services.pool, dir);
    if (!removed) error = removed.error();
  }
  if (error) {
    log::warn(kShimLogTarget, "teardown: failed to remove runtime state dir {}: {}", dir.string(),
              platform::Error::os(error.value()).to_string());
  }
}

// The networking of what a failed start or a running record left, its agent health monitor ended.
std::optional<HostNetwork> take_network(FailedStart& left) {
  if (left.health_monitor) left.health_monitor->cancel();
  std::optional<HostNetwork> network;
  // Moves the value out of the shared record: left.network stays non-null but its contents are
  // spent, so `left` must not be used for networking afterwards.
  if (left.network) network.emplace(std::move(*left.network));
  return network;
}

Awaitable<std::optional<FailedStart>> run_teardown(std::shared_ptr<KelvoSandboxShim> shim,
                                                   std::optional<HostNetwork> network,
                                                   std::optional<protocol::TaskClient> task,
                                                   network::PodInterface pod_interface) {
  // The agent goes first because it can only answer, and unmount the guest volumes, while its VM
  // still runs.
  if (task) co_await shutdown_agent(*shim, std::move(*task));
  const bool vm_gone = co_await stop_vm(*shim);
  co_await stop_vmm_scope(*shim->services.pool, shim->vm.scope);
  std::shared_ptr<HostNetwork> network_left;
  if (network) network_left = co_await cleanup_network(*shim, std::move(*network), pod_interface);
  // Without networking to clean up, network_left stays null and the VM stop alone decides. The
  // scope stop has no say in it.
  if (vm_gone && !network_left) {
    co_await remove_state_dir(*shim);
    co_return std::nullopt;
  }
  log::warn(kShimLogTarget, "teardown: keeping runtime state dir {} for delete",
            state::state_dir(shim->services.paths, shim->sandbox_id.full()).string());
  // When only the VM stop failed, this record has no network, yet returning it still tells the
  // caller that the sandbox is not gone. The task client is not put back, as it was used up by the
  // shutdown above.
  FailedStart left;
  left.network = std::move(network_left);
  co_return left;
}

Awaitable<std::optional<FailedStart>> shielded_teardown(std::shared_ptr<KelvoSandboxShim> shim,
                                                        std::optional<HostNetwork> network,
                                                        std::optional<protocol::TaskClient> task,
                                                        network::PodInterface pod_interface) {
  // The closure owns the shim reference, the network and the task, so the work does not depend on
  // the caller's frame. It moves them out when run, hence `mutable`, and can serve for one run
  // only.
  auto work = [shim, network = std::move(network), task = std::move(task), pod_interface]() mutable {
    return run_teardown(shim, std::move(network), std::move(task), pod_interface);
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  auto outcome = co_await platform::async::run_shielded(executor, "teardown", std::move(work));
  // A teardown that ended by an exception may have left anything.
  if (!outcome) co_return FailedStart{};
  co_return std::move(*outcome);
}

}  // namespace

Awaitable<std::optional<FailedStart>> teardown(std::shared_ptr<KelvoSandboxShim> shim,
                                               std::optional<HostNetwork> network,
                                               std::optional<protocol::TaskClient> task) {
  return shielded_teardown(std::move(shim), std::move(network), std::move(task), network::PodInterface::Delete);
}

Awaitable<std::optional<FailedStart>> teardown(std::shared_ptr<KelvoSandboxShim> shim, FailedStart left) {
  // This overload is no coroutine, so the health monitor is cancelled at the call itself, before
  // the returned awaitable is first awaited.
  auto network = take_network(left);
  return teardown(std::move(shim), std::move(network), std::move(left.task));
}

// Only the teardown in the middle is shielded here, not the read before it or the restore after
// it. stop_sandbox covers those too by running the whole of finish_stop under run_shielded.
Awaitable<std::optional<FailedStart>> teardown_while_serving(std::shared_ptr<KelvoSandboxShim> shim,
                                                             std::optional<HostNetwork> network,
                                                             std::optional<protocol::TaskClient> task,
                                                             network::PodInterface pod_interface) {
  const auto paths = shim->services.paths;
  const std::string id = shim->sandbox_id.full();
  // The address has to be read before the teardown, which removes the directory holding it when it
  // succeeds.
  auto read = [file = state::state_dir(paths, id) / state::kAddressFile] {
    return platform::fs::read_file(file, state::kAddressFileMaxBytes);
  };
  auto address = co_await shim->services.pool->run(std::move(read));
  auto left = co_await shielded_teardown(shim, std::move(network), std::move(task), pod_interface);
  // With no address read there is nothing to put back, and the teardown's result is returned as it
  // is.
  if (!address) co_return left;
  auto restore = [paths, id, text = std::move(*address)] {
    return state::write_state_file(paths, id, state::kAddressFile, text);
  };
  // The restore also runs when the teardown kept the directory, writing the same text again. Its
  // failure is logged but does not change the result, which speaks only of the teardown.
  if (auto restored = co_await shim->services.pool->run(std::move(restore)); !restored) {
    log::error(kShimLogTarget, "teardown: failed to restore the shim address: {}", restored.error().to_string());
  }
  co_return left;
}

Awaitable<std::optional<FailedStart>> teardown_while_serving(std::shared_ptr<KelvoSandboxShim> shim, FailedStart left,
                                                             network::PodInterface pod_interface) {
  auto network = take_network(left);
  return teardown_while_serving(std::move(shim), std::move(network), std::move(left.task), pod_interface);
}

}  // namespace kelvo::shim::sandbox
