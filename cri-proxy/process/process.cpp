#include "cri-proxy/process/process.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/runtime_config.hpp"
#include "containerd/connection.hpp"
#include "cri-proxy/device_plugin/supervise.hpp"
#include "cri-proxy/forward/containerd_runtime_client.hpp"
#include "cri-proxy/forward/cri_proxy.hpp"
#include "cri-proxy/forward/encrypted_pull_check.hpp"
#include "cri-proxy/forward/grpc_settings.hpp"
#include "cri-proxy/forward/image_pre_ingest.hpp"
#include "cri-proxy/forward/pod_admission.hpp"
#include "cri-proxy/forward/rebuild_kelvo_containers.hpp"
#include "cri-proxy/process/args.hpp"
#include "cri-proxy/process/kube_client.hpp"
#include "cri-proxy/process/log_target.hpp"
#include "cri-proxy/process/logging.hpp"
#include "cri-proxy/process/shutdown_signal.hpp"
#include "cri-proxy/signature_cache.hpp"
#include "cri-proxy/storage_stats.hpp"
#include "platform/async/spawn.hpp"
#include "platform/fs/unix_connect.hpp"
#include "platform/grpc/fd_server.hpp"
#include "platform/log/logger.hpp"
#include "platform/log/stderr_line.hpp"

namespace kelvo::cri_proxy::process {

namespace {

namespace log = platform::log;
using platform::Awaitable;

// Checks that containerd's socket is there and answers a connection.
bool containerd_reachable(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    log::error(kLogTarget, "containerd socket not found: {}", path);
    return false;
  }
  if (auto connected = platform::fs::connect_unix(path); !connected) {
    log::error(kLogTarget, "failed to connect to containerd: {}", connected.error().to_string());
    return false;
  }
  return true;
}

// The server over `proxy` on `acceptor` until the shutdown; the error is the server's.
Awaitable<platform::Result<void>> serve(forward::CriProxy& proxy, platform::socket::Acceptor& acceptor,
                                        const platform::async::CancellationToken& shutdown,
                                        const ProcessEnvironment& environment) {
  auto server = platform::grpc::FdServer::start(
      [&proxy](::grpc::ServerBuilder& builder) { proxy.register_on(builder); }, [&proxy] { proxy.stop(); });
  if (!server) co_return std::unexpected(std::move(server.error()));
  proxy.start();
  co_return co_await (*server)->serve_until(acceptor, shutdown, *environment.pool, environment.shutdown_grace);
}

}  // namespace

Awaitable<int> run_proxy(std::vector<std::string> args, ProcessEnvironment environment) {
  const auto parsed = parse_args(args);
  if (!parsed) {
    log::write_line(environment.stderr_fd, fmt::format("cri-proxy: {}\n", parsed.error().to_string()));
    co_return 1;
  }
  const auto config = config::RuntimeConfig::load(environment.paths);
  const std::string kubeconfig = config.kubeconfig_path_or_default();
  set_up_logging(environment.variables(kLogFilterVariable).value_or(""), environment.stderr_fd);
  log::info(kLogTarget, "cri-proxy starting: listen={} containerd={} kubeconfig={}", parsed->listen, parsed->containerd,
            kubeconfig);

  if (!containerd_reachable(parsed->containerd)) co_return 1;
  const auto channel = forward::containerd_channel(parsed->containerd);
  // Kept for the life of the proxy: pod admission reads pods through it.
  auto kube_client = build_kube_client(environment.paths(kubeconfig), environment.variables, *environment.clock);
  if (!kube_client) {
    log::error(kLogTarget, "failed to build kubernetes client from {}: {}", kubeconfig,
               kube_client.error().to_string());
    co_return 1;
  }
  log::info(kLogTarget, "kubernetes client initialized from {}", kubeconfig);

  const auto executor = co_await boost::asio::this_coro::executor;
  auto acceptor = environment.bind(executor, parsed->listen);
  if (!acceptor) {
    log::error(kLogTarget, "failed to bind {}: {}", parsed->listen, acceptor.error().to_string());
    co_return 1;
  }
  log::info(kLogTarget, "cri-proxy listening on {}", parsed->listen);

  platform::async::CancellationToken shutdown;
  auto signal_outcome = std::make_shared<SignalOutcome>();
  environment.keep_task(
      platform::async::spawn(executor, shutdown, "signal task", shutdown_signal(shutdown, signal_outcome)));
  device_plugin::Environment plugin_environment(*environment.pool, *environment.clock, environment.paths);
  environment.keep_task(
      platform::async::spawn(executor, shutdown, "device plugin",
                             device_plugin::supervise(config.pcie_slots_or_default(), shutdown, plugin_environment)));
  SandboxMap sandbox_map(environment.paths);
  // The encrypted pull writes content, snapshots and image records through containerd's own API.
  auto images_api = co_await containerd::Connection::connect(*environment.pool, parsed->containerd);
  if (!images_api) {
    log::error(kLogTarget, "failed to connect to containerd: {}", images_api.error().to_string());
    shutdown.cancel();
    ::unlink(parsed->listen.c_str());
    co_return 1;
  }
  auto& clock = *environment.clock;
  auto signature_cache = std::make_shared<SignatureCache>();
  auto credential_provider = registry::CredentialProvider::load(
      environment.paths(config.credential_provider_config_path_or_default()).string(),
      environment.paths(config.credential_provider_bin_dir_or_default()).string(), clock);
  PodServices pod_services(
      forward::sandbox_pod_admission(sandbox_map, std::make_shared<KubeClient>(std::move(*kube_client)), clock),
      std::make_shared<forward::ContainerPreIngest>(forward::ImageIngestPeers(
          containerd::Connection::over(channel).with_caps(clock, containerd::CallCaps()), sandbox_map, signature_cache,
          credential_provider, encrypted_pull::RegistryAccess(clock))),
      std::make_shared<forward::EncryptedPullChecker>(images_api->with_caps(clock, containerd::CallCaps()),
                                                      signature_cache, encrypted_pull::RegistryAccess(clock)));
  forward::ProxyMembers members(sandbox_map, KelvoContainers(), StorageStatsCache(), std::move(pod_services));
  members.credential_provider = std::move(credential_provider);
  members.signature_cache = std::move(signature_cache);
  forward::CriProxy proxy(channel, forward::containerd_channel(parsed->containerd), members, *environment.clock,
                          executor);
  forward::ContainerdRuntimeClient containerd(channel);
  co_await members.sandbox_map.rebuild(containerd);
  co_await forward::rebuild_kelvo_containers(containerd, members.sandbox_map, members.kelvo_containers);
  storage_stats::Inputs statistics(members.sandbox_map, members.kelvo_containers, members.storage_stats);
  environment.keep_task(platform::async::spawn(
      executor, shutdown, "storage statistics",
      storage_stats::run(std::move(statistics), shutdown, storage_stats::Environment(*environment.clock))));

  const auto served = co_await serve(proxy, *acceptor, shutdown, environment);
  // After a server failure the tasks still wait for the token. Nothing waits
  // for them: a statistics pass whose shims hang must not hold the exit.
  shutdown.cancel();
  if (!served) log::error(kLogTarget, "gRPC server error: {}", served.error().to_string());
  ::unlink(parsed->listen.c_str());
  if (!served || signal_outcome->registration_failed) co_return 1;
  log::info(kLogTarget, "cri-proxy shutdown complete");
  co_return 0;
}

void run(platform::async::Runtime& runtime, std::vector<std::string> args) {
  forward::use_grpc_settings();
  const int status = runtime.block_on(run_proxy(std::move(args), ProcessEnvironment(runtime.blocking_pool())));
  // The device plugin and the collector end with the process, wherever they are.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace kelvo::cri_proxy::process
