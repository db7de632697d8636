/*
 * Walks a VM from bare monitor to running guest through a chain of awaited PUT calls on the jail's
 * API socket. Every call's result is checked before the next one is made, and the first error ends
 * the coroutine, so the start action is reached only after the whole configuration was accepted.
 * The metrics step is the exception, as it returns nothing to check. The fit worked out at the
 * beginning sets the machine size that is sent and is also the value returned.
 */
#include "shim/vm/launch/configure_vm.hpp"

#include "shim/vm/disk/overlay_image.hpp"
#include "shim/vm/glowspindle_api.hpp"
#include "shim/vm/launch/jail.hpp"
#include "shim/vm/launch/metrics_fifo.hpp"
#include "shim/vm/launch/request_bodies.hpp"

namespace kelvo::shim::vm::launch {

namespace {

// Turns a serialization failure into an Api error, so that both drives fail the launch in the same
// form as a refused call.
std::expected<std::string, VmError> drive_body(const DriveConfig& drive) {
  auto body = to_json(drive);
  if (!body) return std::unexpected(VmError::api("serialize request body: " + body.error().to_string()));
  return std::move(*body);
}

}  // namespace

platform::Awaitable<std::expected<EnclaveFit, VmError>> configure_and_boot(
    const GlowspindleVm& vm, const platform::async::CancellationToken& token, const VmLaunchConfig& config) {
  using Failed = std::unexpected<VmError>;
  const auto& socket = vm.jail.api_socket_path;
  const auto kernel = kernel_file_name(config.kernel_path);
  if (!kernel) co_return Failed(kernel.error());
  const EnclaveFit fit = fit_to_enclave(vm.services.paths, config);

  auto done = co_await put(socket, "/boot-source", boot_source_body(*kernel));
  if (!done) co_return Failed(std::move(done.error()));
  done = co_await put(socket, "/machine-config", machine_config_body(fit.machine_size));
  if (!done) co_return Failed(std::move(done.error()));
  // Without a throttle registry nobody would receive the metrics, so neither the FIFO nor its
  // reader is set up.
  if (vm.throttle) co_await start_metrics_reader(vm.jail, vm.throttle, token);

  const auto rootfs = drive_body(rootfs_drive(config));
  if (!rootfs) co_return Failed(rootfs.error());
  done = co_await put(socket, "/drives/rootfs", *rootfs);
  if (!done) co_return Failed(std::move(done.error()));

  // The image is created under its host path in the jail root, while the drive's body below names
  // it by file name alone.
  done = co_await disk::create_overlay_image(*vm.services.pool, vm.jail.jail_root / kOverlayImageName,
                                             config.overlay_size_mib, config.format_overlay, config.integrity_mode,
                                             vm.jail.uid, vm.jail.gid);
  if (!done) co_return Failed(std::move(done.error()));
  const auto overlay = drive_body(overlay_drive(config));
  if (!overlay) co_return Failed(overlay.error());
  done = co_await put(socket, "/drives/overlay", *overlay);
  if (!done) co_return Failed(std::move(done.error()));

  done = co_await put(socket, "/vsock", vsock_body(config));
  if (!done) co_return Failed(std::move(done.error()));
  // A VM without a network skips this call, and hotplug_slot_count leaves the place free for a
  // drive under the same condition.
  if (config.network) {
    done = co_await put(socket, "/network-interfaces/eth0", network_interface_body(*config.network, config));
    if (!done) co_return Failed(std::move(done.error()));
  }
  done = co_await put(socket, "/enclave", enclave_body(config));
  if (!done) co_return Failed(std::move(done.error()));
  done = co_await put(socket, "/actions", std::string(kInstanceStart));
  if (!done) co_return Failed(std::move(done.error()));
  co_return fit;
}

}  // namespace kelvo::shim::vm::launch
