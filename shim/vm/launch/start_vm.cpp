/*
 * Takes a VM from launch settings to a booted guest in one coroutine: driver check, jail, monitor
 * process, API socket, configuration and boot, in that order. Each step hands back an expected
 * value, and the first error ends the launch. What has to outlive the call goes into `launch`: the
 * child process as soon as it is spawned, the handle only once every step has succeeded.
 */
#include "shim/vm/launch/start_vm.hpp"

#include "platform/fs/files.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch/configure_vm.hpp"
#include "shim/vm/launch/enclave_budget.hpp"
#include "shim/vm/launch/jail.hpp"
#include "shim/vm/launch/monitor_process.hpp"
#include "shim/vm/launch/request_bodies.hpp"

namespace kelvo::shim::vm::launch {

// Nothing is undone on failure: the monitor, the mount and the directories
// stay for the backend's stop, which the caller runs.
platform::Awaitable<std::expected<VmHandle, VmError>> start_vm(const GlowspindleVm& vm, LaunchState& launch,
                                                               VmLaunchConfig config) {
  using Failed = std::unexpected<VmError>;
  launch.hotplug_dmb_size_mib = config.hotplug_dmb_mib;
  const auto prepared = prepare_enclave_driver(vm.services.paths, config.cpu_overcommit, vm.pcie_slots);
  if (!prepared) co_return Failed(prepared.error());
  const auto jailed = build_jail(vm.jail, config);
  if (!jailed) co_return Failed(jailed.error());
  const auto executor = co_await boost::asio::this_coro::executor;
  auto spawned = spawn_monitor(vm.jail, config, executor);
  if (!spawned) co_return Failed(spawned.error());
  launch.child.reset();
  // The child moves into `launch` before the first wait, so a failure from here on leaves it where
  // the caller's stop can find it.
  auto& child = launch.child.emplace(std::move(*spawned));
  if (config.on_spawned) config.on_spawned(static_cast<std::uint32_t>(child.pid()));
  const auto listening = co_await wait_for_api_socket(vm.jail.api_socket_path, child, *vm.services.clock);
  if (!listening) co_return Failed(listening.error());
  const auto booted = co_await configure_and_boot(vm, launch.token, config);
  if (!booted) co_return Failed(booted.error());

  // Made only after a successful boot, so a launch that fails earlier leaves no images directory
  // behind.
  const auto images_dir = vm.jail.data_dir / "images";
  if (auto made = platform::fs::create_directories(images_dir, 0777); !made) co_return Failed(io_error(made.error()));
  const auto owned = chown_uid_gid(images_dir, vm.jail.uid, vm.jail.gid);
  if (!owned) co_return Failed(owned.error());

  const VmHandle handle{.vsock_path = vm.jail.jail_root / kVsockName,
                        .jail_root = vm.jail.jail_root,
                        .images_dir = images_dir,
                        .pid = static_cast<std::uint32_t>(child.pid()),
                        .machine_size = booted->machine_size,
                        .free_pcie_slots = booted->hotplug_slots};
  launch.launched = handle;
  co_return handle;
}

}  // namespace kelvo::shim::vm::launch
