/*
 * Turns a CreateSandbox request into the Created state. The entry point compares the sandbox id,
 * takes the state lock and keeps it to the end, while a helper decodes the pod's configuration and
 * fills a CreatedSandbox step by step, stopping at the first error. The log limiter is registered
 * and the state replaced only after that helper succeeds. This order must stay, since it is what
 * lets a rejected request be sent again.
 */
#include "shim/sandbox/create_sandbox.hpp"

#include <fmt/format.h>

#include "annotations/network.hpp"
#include "platform/log/logger.hpp"
#include "protocol/typed_ttrpc.hpp"
#include "annotations/keys.hpp"
#include "shared-types/quoted.hpp"
#include "annotations/isolation.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"
#include "shim/sandbox/sandbox_policy.hpp"
#include "shim/throttle/throttle_limiters.hpp"
#include "shim/vm/sizing.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace log = platform::log;
namespace sandbox_v1 = containerd::runtime::sandbox::v1;
using Annotations = google::protobuf::Map<std::string, std::string>;

// Gives the errors raised here one prefix: "no options provided" becomes "CreateSandbox: no
// options provided".
SandboxError failure(std::string_view text) { return SandboxError::plain(fmt::format("CreateSandbox: {}", text)); }

// Strings in debug form: ["a", "b"].
std::string quoted_list(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::vector<std::string> quoted;
  // Quoting keeps an empty item, or one with a comma in it, recognisable in the log line.
  for (const auto& item : items) quoted.push_back(shared_types::quoted(item));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Only logs. The DNS settings themselves travel on inside the stored configuration.
void log_dns(const runtime::v1::PodSandboxConfig& config) {
  if (!config.has_dns_config()) {
    log::info(kShimLogTarget, "CreateSandbox: no DNS config in PodSandboxConfig");
    return;
  }
  const auto& dns = config.dns_config();
  log::info(kShimLogTarget, "CreateSandbox: DNS servers={} searches={} options={}", quoted_list(dns.servers()),
            quoted_list(dns.searches()), quoted_list(dns.options()));
}

// True for "confidential", false for "isolated"; exact and case-sensitive.
SandboxResult<bool> isolation_mode(const Annotations& annotations) {
  const std::string key = annotations::annotation_key("isolation-mode");
  const auto found = annotations.find(key);
  // There is no default mode: a pod that does not name one is refused.
  if (found == annotations.end()) return std::unexpected(failure(fmt::format("{} annotation is required", key)));
  if (found->second == "confidential") return true;
  if (found->second == "isolated") return false;
  return std::unexpected(failure(fmt::format("invalid {} annotation {}, expected \"isolated\" or \"confidential\"", key,
                                             shared_types::quoted(found->second))));
}

// The view points into the map, so it is valid only while the annotations stay alive and
// unchanged. An absent annotation gives nullopt, which differs from one that is present but empty.
std::optional<std::string_view> annotation(const Annotations& annotations, std::string_view name) {
  const auto found = annotations.find(annotations::annotation_key(name));
  if (found == annotations.end()) return std::nullopt;
  return found->second;
}

// Everything the pod asks for, checked; registers nothing.
SandboxResult<CreatedSandbox> check_pod(sandbox_v1::CreateSandboxRequest& request) {
  if (!request.has_options()) return std::unexpected(failure("no options provided"));
  log::info(kShimLogTarget, "CreateSandbox options: type_url={} value_len={}", request.options().type_url(),
            request.options().value().size());
  CreatedSandbox created;
  // Whatever the type URL says, the value is the pod's configuration.
  if (auto failed = protocol::decode_into(created.config, request.options().value())) {
    return std::unexpected(failure("decode sandbox config: " + *failed));
  }
  // These references point into `created`, so it must not be moved from before the last check that
  // uses them.
  const auto& config = created.config;
  const auto& annotations = config.annotations();
  log_dns(config);
  created.image_count = vm::image_count_annotation(config);
  if (created.image_count != 0) log::info(kShimLogTarget, "CreateSandbox: image count {}", created.image_count);

  // Runs before the policy step, which takes the mode as an argument.
  auto confidential = isolation_mode(annotations);
  if (!confidential) return std::unexpected(std::move(confidential.error()));
  created.confidential = *confidential;
  log::info(kShimLogTarget, "CreateSandbox: isolation_mode={}", created.confidential ? "confidential" : "isolated");

  // A failed sizing rejects the pod here, so the size fields are filled only from a complete
  // result.
  auto size = vm::sizing_from_cri_resources(config);
  if (!size) return std::unexpected(failure(size.error().to_string()));
  created.vcpu_count = size->vcpu_count;
  created.mem_size_mib = size->mem_size_mib;
  created.overlay_mib = vm::ephemeral_storage_bytes(annotations);
  log::info(kShimLogTarget, "CreateSandbox: VM sized to {} vCPUs, {} MiB, overlay {} MiB", created.vcpu_count,
            created.mem_size_mib, created.overlay_mib);

  auto policy = resolve_sandbox_policy(annotations, created.confidential);
  // Context is added to the error itself here, whereas the neighbouring steps build a plain error
  // from the message text.
  if (!policy) return std::unexpected(policy.error().with_context("CreateSandbox: resolve sandbox policy"));
  created.policy = std::move(*policy);

  auto throttles = annotations::parse_throttle_annotations(annotations);
  if (!throttles) return std::unexpected(failure(throttles.error().to_string()));
  created.throttles = *throttles;

  // The parser receives the optional as it is, so it decides what an absent annotation means; a
  // value it refuses rejects the pod.
  auto isolated = annotations::parse_network_isolated(annotation(annotations, "network-isolated"));
  if (!isolated) return std::unexpected(failure(isolated.error().to_string()));
  created.network_isolated = *isolated;
  if (created.network_isolated) {
    log::info(kShimLogTarget, "CreateSandbox: {} annotation set, will skip host-side network setup",
              annotations::annotation_key("network-isolated"));
  }
  // Moved out of the request, which is why the parameter is not const. The caller has already
  // logged the path and does not read it afterwards.
  created.netns_path = std::move(*request.mutable_netns_path());
  return created;
}

}  // namespace

platform::Awaitable<SandboxResult<sandbox_v1::CreateSandboxResponse>> create_sandbox(
    KelvoSandboxShim& shim, platform::async::Clock& clock, sandbox_v1::CreateSandboxRequest request) {
  // Compared before waiting for the lock, so a request with the wrong id is refused even while the
  // state is busy.
  if (auto mismatch = check_sandbox_id(shim.sandbox_id.full(), request.sandbox_id())) {
    co_return std::unexpected(std::move(*mismatch));
  }
  // Held until the function returns. Of two requests at the same time, the second waits, and if
  // the first succeeded it finds Created and is refused.
  auto state = co_await shim.state->lock();
  if (!std::holds_alternative<NotCreated>(*state)) {
    co_return std::unexpected(SandboxError::plain("Sandbox already created"));
  }
  log::info(kShimLogTarget, "CreateSandbox: id={} netns={} bundle_path={}", request.sandbox_id(), request.netns_path(),
            request.bundle_path());
  auto created = check_pod(request);
  // The state is still NotCreated here, so a corrected request can succeed later.
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Only now that nothing can reject the pod, so that a rejected retry leaves no entry behind.
  created->log_limiter = throttle::new_log_limiter(*shim.host.throttle, created->throttles.log_bandwidth, clock);
  *state = Created{std::move(*created)};
  // The response carries no data; success itself is the answer.
  co_return sandbox_v1::CreateSandboxResponse();
}

}  // namespace kelvo::shim::sandbox
