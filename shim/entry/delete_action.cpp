#include "shim/entry/delete_action.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/runtime_config.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/entry/delete_reply.hpp"
#include "shim/entry/diagnostics.hpp"
#include "shim/entry/log_target.hpp"
#include "shim/entry/recorded_network.hpp"
#include "shim/entry/shim_socket.hpp"
#include "shim/entry/signal_orphaned_vm.hpp"
#include "shim/state/state_dir.hpp"
#include "shim/state/state_file.hpp"
#include "shim/uid_alloc/uid_alloc.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/stop/cleanup_jail.hpp"
#include "shim/vm/stop/remove_dir.hpp"

namespace kelvo::shim::entry {

namespace {

namespace log = platform::log;
using platform::Awaitable;
using platform::Error;
using platform::Result;

// The runtime state directory goes once everything it describes is gone:
// `unfinished` says why not, starting with the VM step's outcome.
Awaitable<Result<void>> clean_runtime_state(std::filesystem::path dir, const shared_types::SandboxId& id,
                                            network::NetworkCleanup& network, const ReadRecord& read_record,
                                            platform::async::BlockingPool& pool, Diagnostics diagnostics,
                                            std::vector<std::string> unfinished) {
  auto network_unfinished = co_await clean_recorded_network(dir, id, network, read_record, diagnostics);
  unfinished.insert(unfinished.end(), network_unfinished.begin(), network_unfinished.end());
  if (!unfinished.empty()) {
    diagnostics.line(
        fmt::format("delete: keeping state dir {} for a retry: {}", dir.native(), fmt::join(unfinished, "; ")));
    co_return Result<void>{};
  }
  auto removed = co_await vm::stop::remove_dir_all_blocking(pool, std::move(dir));
  if (!removed) co_return std::unexpected(Error::os(removed.error().value()));
  co_return Result<void>{};
}

// The address `start` wrote for containerd names a shim that is gone.
void remove_bundle_address(const std::filesystem::path& bundle, const Diagnostics& diagnostics) {
  const auto address = bundle / state::kAddressFile;
  std::error_code ec;
  std::filesystem::remove(address, ec);
  if (ec) diagnostics.line(fmt::format("delete: warning: failed to remove {}: {}", address.native(), ec.message()));
}

}  // namespace

Awaitable<int> run_delete_action(DeleteInputs inputs) {
  using namespace boost::asio::experimental::awaitable_operators;
  const Diagnostics diagnostics(inputs.err_fd);
  auto id = shared_types::SandboxId::parse(inputs.sandbox_id);
  if (!id) {
    diagnostics.line("delete: invalid sandbox id: " + id.error().to_string());
    co_return 1;
  }
  const auto state_dir = state::state_dir(inputs.paths, id->full());

  std::vector<std::string> unfinished;
  if (auto signalled = signal_orphaned_vm(state_dir, *id, inputs.read_record, diagnostics); !signalled) {
    diagnostics.line(
        fmt::format("delete: orphaned VM signal for {} failed: {}", id->full(), signalled.error().error.to_string()));
    if (signalled.error().retryable) unfinished.emplace_back("the orphaned VM signal failed");
  }

  // Before the state directory, which names the socket, can go.
  remove_dead_shim_socket(state_dir, diagnostics);

  const auto config = config::RuntimeConfig::load(inputs.paths);
  const auto jail = vm::jail_paths(config, id->short_id());
  signal_jailed_processes(inputs.paths("/proc"), jail.jail_dir, *id, diagnostics);
  vm::VmServices services(inputs.paths, *inputs.pool, *inputs.clock);
  auto jail_cleanup = vm::stop::cleanup_jail(services, jail.jail_dir, jail.data_dir);
  auto state_cleanup = clean_runtime_state(state_dir, *id, *inputs.network, inputs.read_record, *inputs.pool,
                                           diagnostics, std::move(unfinished));
  auto [jail_cleaned, state_removed] = co_await (std::move(jail_cleanup) && std::move(state_cleanup));

  if (!jail_cleaned) {
    const auto message =
        fmt::format("delete: cleanup_jail failed for {}: {}", id->full(), jail_cleaned.error().to_string());
    log::error(kEntryLogTarget, "{}", message);
    diagnostics.line(message);
  }
  if (!state_removed) {
    const auto message =
        fmt::format("delete: failed to remove state dir {}: {}", state_dir.native(), state_removed.error().to_string());
    log::warn(kEntryLogTarget, "{}", message);
    diagnostics.line(message);
  }
  if (!inputs.bundle.empty()) remove_bundle_address(inputs.bundle, diagnostics);
  // The dead shim's uid lease, and any other whose holder is gone.
  uid_alloc::sweep_stale_locks(inputs.paths);
  // containerd reads the reply whatever happened above; a failed write has nowhere to go.
  (void)platform::fs::write_all(inputs.out_fd, delete_reply(inputs.clock->system_now()));
  co_return 0;
}

}  // namespace kelvo::shim::entry
