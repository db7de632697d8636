#include "cri-proxy/forward/container_lookup.hpp"

#include <fmt/format.h>

#include "containerd/containers.hpp"
#include "containerd/request_metadata.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::cri_proxy::forward {

namespace {

using platform::Error;
using platform::json::Json;

constexpr const char* kImageNameAnnotation = "io.kubernetes.cri.image-name";
constexpr const char* kSandboxIdAnnotation = "io.kubernetes.cri.sandbox-id";
constexpr const char* kSandboxUidAnnotation = "io.kubernetes.cri.sandbox-uid";

// The three annotations of a runtime spec; a null or absent map carries none.
platform::Result<ContainerInfo> read_annotations(std::string_view spec) {
  auto document = platform::json::parse_strict(spec);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) return std::unexpected(Error("invalid type: expected a runtime spec object"));
  ContainerInfo info;
  const auto annotations = document->find("annotations");
  if (annotations == document->end() || annotations->is_null()) return info;
  if (!annotations->is_object()) return std::unexpected(Error("invalid type for field `annotations`: expected a map"));
  for (const auto& [key, value] : annotations->items()) {
    if (!value.is_string()) {
      return std::unexpected(Error(fmt::format("invalid type for annotation `{}`: expected a string", key)));
    }
  }
  const auto text_of = [&](const char* key) { return annotations->value(key, std::string()); };
  info.image_name = text_of(kImageNameAnnotation);
  info.sandbox_id = text_of(kSandboxIdAnnotation);
  info.sandbox_uid = text_of(kSandboxUidAnnotation);
  return info;
}

}  // namespace

platform::Awaitable<platform::Result<ContainerInfo>> lookup_container(const containerd::Connection& containerd,
                                                                      std::string container_id) {
  auto container = co_await containerd::get_container(containerd, containerd::kK8sNamespace, container_id);
  if (!container) {
    if (container.error().is_missing_record()) {
      co_return std::unexpected(Error(fmt::format("no container in response for {}", container_id)));
    }
    co_return std::unexpected(
        container.error().error().with_context(fmt::format("ContainerService.Get({})", container_id)));
  }
  if (!container->has_spec()) co_return std::unexpected(Error(fmt::format("no spec for container {}", container_id)));
  auto info = read_annotations(container->spec().value());
  if (!info) co_return std::unexpected(std::move(info.error()).with_context(fmt::format("parse spec for {}", container_id)));
  co_return std::move(*info);
}

}  // namespace kelvo::cri_proxy::forward
