#include "shim/entry/serve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "config/runtime_config.hpp"
#include "crypto/bindings/rand.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/spawn.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "platform/socket/directory_lock.hpp"
#include "platform/socket/listening_socket.hpp"
#include "platform/ttrpc/server.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/entry/fifo_logger.hpp"
#include "shim/entry/log_target.hpp"
#include "shim/events/event_publisher.hpp"
#include "shim/host_image/host_image_loader.hpp"
#include "shim/sandbox/guest_dead_watchdog.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_service.hpp"
#include "shim/sandbox/shutdown_sandbox.hpp"
#include "shim/service/extension/extension_service.hpp"
#include "shim/service/service_dependencies.hpp"
#include "shim/service/task/guest_entry_sink.hpp"
#include "shim/service/task/oom.hpp"
#include "shim/service/task/service.hpp"
#include "shim/service/volume/mount_target_lookup.hpp"
#include "shim/state/state_file.hpp"
#include "shim/uid_alloc/uid_alloc.hpp"
#include "shim/vm/glowspindle_vm.hpp"

namespace kelvo::shim::entry {

namespace {

namespace log = platform::log;
namespace async = platform::async;
using platform::Awaitable;
using platform::socket::create_listener;
using platform::socket::remove_stale_socket;
using platform::socket::socket_path;

constexpr std::string_view kDefaultContainerdAddress = "/run/containerd/containerd.sock";
constexpr int kProbeAttempts = 200;
constexpr auto kProbeInterval = std::chrono::milliseconds(5);

void adjust_oom_score(const shared_types::HostPaths& paths) {
  if (auto written = platform::fs::write_file(paths("/proc/self/oom_score_adj"), "-999"); !written) {
    log::warn(kEntryLogTarget, "failed to adjust OOM score: {}", written.error().to_string());
  }
}

Awaitable<void> wait_for_stop_signal(async::CancellationToken shutdown) {
  std::vector<int> signals{SIGTERM, SIGINT};
  const auto signal = co_await async::wait_for_signal(std::move(signals));
  // Without handlers the server still serves; only a signal cannot stop it.
  if (!signal) {
    log::error(kEntryLogTarget, "{}", signal.error().to_string());
    co_return;
  }
  log::info(kEntryLogTarget, "Received {}, initiating shutdown", *signal == SIGTERM ? "SIGTERM" : "SIGINT");
  shutdown.cancel();
}

// Whether a server answers at `address`, tried up to 200 times 5 ms apart.
Awaitable<bool> live_shim_at(std::string_view address, async::Clock& clock) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    auto connected = co_await platform::ttrpc::connect_unix(executor, address);
    if (connected) co_return true;
    co_await clock.sleep(kProbeInterval);
  }
  co_return false;
}

enum class Bound { Listening, AnotherShimServes, Failed };

struct Binding {
  Bound outcome = Bound::Failed;
  std::optional<platform::ttrpc::Acceptor> listener;
};

// Creates the listening socket; when the path is taken, steps aside for a live
// shim or takes a dead socket over.
Awaitable<Binding> bind_socket(std::string_view address, async::Clock& clock) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (auto made = platform::fs::create_directories(std::filesystem::path(socket_path(address)).parent_path(), 0700);
      !made) {
    log::error(kEntryLogTarget, "create_server failed: bind {}", made.error().to_string());
    co_return Binding{};
  }
  // Two servers never both take a stale socket over.
  const auto directory_lock = platform::socket::lock_socket_directory(address);
  auto listener = create_listener(executor, address);
  if (listener) co_return Binding{Bound::Listening, std::move(*listener)};
  if (listener.error().code.value() != EADDRINUSE) {
    log::error(kEntryLogTarget, "create_server failed: {}", listener.error().text);
    co_return Binding{};
  }
  const bool live = co_await live_shim_at(address, clock);
  if (live) {
    log::info(kEntryLogTarget, "Existing shim found at {}, exiting", address);
    co_return Binding{Bound::AnotherShimServes, std::nullopt};
  }
  remove_stale_socket(address);
  auto retried = create_listener(executor, address);
  if (!retried) {
    log::error(kEntryLogTarget, "create_server retry failed: {}", retried.error().text);
    co_return Binding{};
  }
  co_return Binding{Bound::Listening, std::move(*retried)};
}

// Closes the server's end of the pipe the start process waits on, and lets
// go of the start process's stderr, which containerd reads until every
// holder has closed it.
bool signal_ready() {
  const platform::fs::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null && ::dup2(null.get(), STDOUT_FILENO) >= 0 && ::dup2(null.get(), STDERR_FILENO) >= 0) return true;
  log::error(kEntryLogTarget, "fatal: {}",
             platform::Error::os(errno).with_context("dup2 /dev/null onto stdout and stderr").to_string());
  return false;
}

// Before readiness the start process hands its stderr on to containerd, and
// the log FIFO is containerd's view once the logger is in.
void report_fatal(std::string_view text) {
  log::error(kEntryLogTarget, "{}", text);
  fmt::print(stderr, "{}\n", text);
}

// The random generator's first seeding (over a millisecond of CPU-jitter
// sampling) runs on the pool while the shim starts, off the path of its first
// draw (the uid lease), which waits for it if it comes first. A failure of the
// generator ends the process; a job that never ran leaves the seeding to that
// draw.
Awaitable<void> seed_random_generator(async::BlockingPool& pool) { co_await pool.run(crypto::bindings::rand::prepare); }

// Serves containerd until the shim is told to stop; returns the exit status.
Awaitable<int> serve_sandbox(const ShimFlags& flags, const ServeSettings& settings,
                             const std::shared_ptr<sandbox::KelvoSandboxShim>& shim, async::BlockingPool& pool) {
  const sandbox::KelvoSandboxShim& sandbox = *shim;
  auto executor = co_await boost::asio::this_coro::executor;
  async::CancellationToken shutdown = sandbox.signals.shutdown;
  async::spawn(executor, shutdown, "signal task", wait_for_stop_signal(shutdown));

  auto binding = co_await bind_socket(flags.socket, *settings.clock);
  if (binding.outcome == Bound::AnotherShimServes) co_return signal_ready() ? 0 : 1;
  if (binding.outcome == Bound::Failed) co_return 1;

  if (auto recorded =
          state::write_state_file(settings.paths, sandbox.sandbox_id.full(), state::kAddressFile, flags.socket);
      !recorded) {
    log::error(kEntryLogTarget, "fatal: record shim address {}: {}", flags.socket, recorded.error().to_string());
    remove_stale_socket(flags.socket);
    co_return 1;
  }

  platform::ttrpc::Server server(executor, platform::ttrpc::ServerOptions{settings.clock, true});
  auto images = std::make_shared<service::SandboxImages>(
      std::make_shared<host_image::HostImageLoader>(settings.paths, host_image::MkfsSettings(), pool, *settings.clock));
  const service::ServiceDependencies dependencies{shim, std::move(images), &pool, settings.clock};
  auto tasks = std::make_shared<service::task::Service>(dependencies);
  tasks->host_paths = settings.paths;
  tasks->yrs_volumes.mount_target_fallback = service::volume::node_mount_target_fallback(pool, *settings.clock);
  auto extension = std::make_shared<service::extension::ExtensionService>(
      dependencies, std::make_shared<service::task::GuestEntrySink>(tasks));
  server.register_service(protocol::create_task_service(tasks));
  server.register_service(protocol::create_shim_proxy(extension));
  server.register_service(
      protocol::create_sandbox_service(std::make_shared<sandbox::SandboxService>(shim, *settings.clock)));
  server.start(std::move(*binding.listener));
  // The drain begins on the cancelling thread, while a ShutdownSandbox that
  // asked for it is still in flight: its connection then stays open until
  // containerd, having read the reply, closes it.
  const auto drain_at_exit_signal = shutdown.on_cancel([&server] { server.begin_shutdown(); });
  if (!signal_ready()) co_return 1;
  async::spawn(
      executor, shutdown, "guest-dead watchdog",
      sandbox::guest_dead_watchdog(sandbox.signals.guest_dead, shutdown, sandbox::kGuestDeadGrace, *settings.clock));
  log::info(kEntryLogTarget, "Shim successfully started, waiting for exit signal...");

  co_await shutdown.cancelled();
  log::info(kEntryLogTarget, "Exit signal received, shutting down shim instance");
  co_await server.shutdown(settings.shutdown_grace);
  remove_stale_socket(flags.socket);
  co_await sandbox::teardown_at_exit(shim);
  log::info(kEntryLogTarget, "Shim shutdown complete");
  co_return 0;
}

}  // namespace

Awaitable<int> serve(const ShimFlags& flags, async::BlockingPool& pool, ServeSettings settings) {
  if (flags.socket.empty()) {
    fmt::print(stderr, "socket cannot be empty\n");
    co_return 1;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  async::spawn(executor, async::CancellationToken(), "random generator seeding", seed_random_generator(pool));
  const std::string containerd_address = flags.address.empty() ? std::string(kDefaultContainerdAddress) : flags.address;
  const auto config = config::RuntimeConfig::load(settings.paths);
  init_fifo_logger(config.json_logging, flags.debug, flags.id);
  adjust_oom_score(settings.paths);
  uid_alloc::sweep_stale_locks(settings.paths);

  const char* ttrpc_address = std::getenv("TTRPC_ADDRESS");
  if (ttrpc_address == nullptr) {
    report_fatal("TTRPC_ADDRESS not set");
    co_return 1;
  }
  auto publisher = co_await events::EventPublisher::connect(executor, ttrpc_address);
  if (!publisher) {
    report_fatal("publisher: " + publisher.error().to_string());
    co_return 1;
  }
  auto sandbox_id = shared_types::SandboxId::parse(flags.id);
  if (!sandbox_id) {
    log::error(kEntryLogTarget, "fatal: invalid sandbox_id from containerd: {}", sandbox_id.error().to_string());
    co_return 1;
  }

  sandbox::KelvoSandboxShim::Environment environment(vm::VmServices(settings.paths, pool, *settings.clock),
                                                     service::task::task_oom_watchers());
  auto shim = sandbox::KelvoSandboxShim::create(
      executor, std::move(*sandbox_id), std::make_shared<events::EventPublisher>(std::move(*publisher)),
      flags.namespace_name, containerd_address, config, std::move(environment));
  if (!shim) {
    log::error(kEntryLogTarget, "fatal: KelvoSandboxShim::new failed: {}", shim.error().to_string());
    co_return 1;
  }
  auto& sandbox = **shim;
  const int status = co_await serve_sandbox(flags, settings, *shim, pool);
  // The shim's own tasks end with the shutdown; they finish before the runtime goes.
  sandbox.signals.shutdown.cancel();
  co_await sandbox.host.throttle_report->join();
  co_return status;
}

}  // namespace kelvo::shim::entry
