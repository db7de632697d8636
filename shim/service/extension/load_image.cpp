// LoadImage: an image put into the running guest ahead of its container.
#include "platform/log/logger.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/selinux_mcs/pod_identity.hpp"
#include "shim/service/extension/extension_service.hpp"
#include "shim/service/extension/pod_token.hpp"
#include "shim/service/extension/token_replication.hpp"
#include "shim/service/log_target.hpp"
#include "shim/service/running_sandbox.hpp"

namespace kelvo::shim::service::extension {

namespace {

namespace log = platform::log;
using platform::ttrpc::Code;

// The running sandbox's pod uid, empty when not known; nullopt while the sandbox does not run.
Awaitable<std::optional<std::string>> running_pod_uid(const sandbox::SharedSandboxState& sandbox_state) {
  auto state = co_await sandbox_state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::nullopt;
  co_return running->pod_uid;
}

// Waits for the pod's identity token as signed images need it, then copies
// the token directory into the guest. Fails only when the pod root cannot be formed.
Awaitable<TtrpcResult<void>> replicate_pod_token(ExtensionService& service, std::string pod_uid,
                                                 std::vector<std::string> signatures) {
  const auto token_dir = pod_token_dir(pod_uid);
  auto& pool = *service.pool;
  // Signed images may need the token to be pulled: give the kubelet time to project it.
  if (!signatures.empty() && std::filesystem::is_directory(co_await status_on(pool, token_dir)) &&
      !std::filesystem::exists(co_await status_on(pool, pod_token_file(token_dir)))) {
    log::info(kServiceLogTarget, "LoadImage: waiting for pod identity token to be projected");
    const bool projected = co_await wait_for_file(pool, *service.clock, pod_token_file(token_dir));
    if (!projected) log::warn(kServiceLogTarget, "LoadImage: pod identity token not projected after 30 seconds.");
  }
  const auto token_dir_status = co_await status_on(pool, token_dir);
  if (!std::filesystem::is_directory(token_dir_status)) co_return TtrpcResult<void>{};

  auto root = selinux_mcs::pod_root(pod_uid);
  if (!root) {
    log::warn(kServiceLogTarget, "LoadImage: invalid pod_root for {}: {}", pod_uid, root.error().to_string());
    co_return std::unexpected(invalid_argument("invalid pod_root: " + root.error().to_string()).to_ttrpc());
  }
  auto synced = co_await replicate_token_dir(service.guest_writer, std::move(*root), token_dir.string(), pool);
  if (!synced) {
    log::warn(kServiceLogTarget, "LoadImage: failed to sync pod identity token: {}", synced.error().to_string());
  }
  co_return TtrpcResult<void>{};
}

}  // namespace

Awaitable<TtrpcResult<sr::LoadImageResponse>> ExtensionService::load_image(const RequestContext& context,
                                                                           sr::LoadImageRequest request) {
  if (agent_dead()) co_return std::unexpected(agent_unreachable().to_ttrpc());
  if (auto refused = load_namespace_violation(request.containerd_namespace())) {
    co_return std::unexpected(invalid_argument(std::move(*refused)).to_ttrpc());
  }
  log::info(kServiceLogTarget, "LoadImage: image_ref={} sandbox_uid={} namespace={}", request.image_ref(),
            request.sandbox_uid(), request.containerd_namespace());
  if (auto valid = shared_types::SandboxId::parse(request.sandbox_uid()); !valid) {
    co_return std::unexpected(invalid_argument("invalid sandbox_uid: " + valid.error().to_string()).to_ttrpc());
  }
  if (request.image_ref().empty()) co_return std::unexpected(invalid_argument("image_ref is required").to_ttrpc());

  // The uid names a host directory to copy into this guest: only this sandbox's own pod may be named.
  const auto pod_uid = co_await running_pod_uid(shim->state);
  if (!pod_uid) {
    // No guest to copy the token into: the loader answers with the sandbox's state.
  } else if (pod_uid->empty()) {
    log::warn(kServiceLogTarget, "LoadImage: pod uid of this sandbox unknown; not replicating the identity token");
  } else if (*pod_uid != request.sandbox_uid()) {
    co_return std::unexpected(
        invalid_argument("invalid sandbox_uid: " + request.sandbox_uid() + " is not this sandbox's pod").to_ttrpc());
  } else {
    std::vector<std::string> signatures(request.signatures().begin(), request.signatures().end());
    if (auto replicated = co_await replicate_pod_token(*this, *pod_uid, std::move(signatures)); !replicated) {
      co_return std::unexpected(std::move(replicated.error()));
    }
  }

  host_image::ImageLoadRequest load(std::vector<std::string>(request.signatures().begin(), request.signatures().end()),
                                    request.image_ref(), request.sandbox_uid(), request.containerd_namespace(),
                                    request.pod_root(), context.deadline);
  const auto target = images->load_context(*shim, *pool, *clock);
  auto loaded = co_await images->loader->load_image(target, std::move(load));
  if (!loaded) {
    log::error(kServiceLogTarget, "LoadImage failed: {}", loaded.error().text);
    const auto code =
        loaded.error().kind == host_image::ImageLoadError::Kind::Resolve ? Code::InvalidArgument : Code::Internal;
    co_return std::unexpected(ttrpc_status_new(code, "load_image: " + loaded.error().text).to_ttrpc());
  }
  {
    auto loaded_images = co_await images->loaded.lock();
    (*loaded_images)[request.image_ref()] = std::move(*loaded);
  }
  co_return sr::LoadImageResponse();
}

}  // namespace kelvo::shim::service::extension
