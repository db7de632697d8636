#include "shim/service/extension/pod_token.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shim/csi/kubelet_mounts.hpp"

namespace kelvo::shim::service::extension {

namespace {

constexpr std::array<std::string_view, 2> kLoadNamespaces = {"k8s.io", "tarvolk.task"};
constexpr std::string_view kTokenName = "kpx-pod-identity-token";

}  // namespace

std::filesystem::path pod_token_dir(std::string_view pod_uid) {
  return std::filesystem::path(csi::kKubeletPodsPrefix) / pod_uid / "volumes/kubernetes.io~projected" / kTokenName;
}

std::filesystem::path pod_token_file(const std::filesystem::path& token_dir) { return token_dir / kTokenName; }

std::optional<std::string> load_namespace_violation(std::string_view name) {
  for (auto accepted : kLoadNamespaces) {
    if (name == accepted) return std::nullopt;
  }
  return fmt::format("invalid containerd_namespace {}: must be one of {}", name, kLoadNamespaces);
}

platform::Awaitable<std::filesystem::file_status> status_on(platform::async::BlockingPool& pool,
                                                            std::filesystem::path path) {
  auto look_up = [path = std::move(path)] {
    std::error_code ignored;
    return std::filesystem::status(path, ignored);
  };
  // A look-up that failed reads as a file not there (yet).
  const auto status = co_await pool.run(std::move(look_up));
  co_return status.value_or(std::filesystem::file_status());
}

platform::Awaitable<bool> wait_for_file(platform::async::BlockingPool& pool, platform::async::Clock& clock,
                                        std::filesystem::path file) {
  const auto deadline = clock.now() + kTokenWaitLimit;
  while (!std::filesystem::exists(co_await status_on(pool, file))) {
    if (clock.now() >= deadline) co_return false;
    co_await clock.sleep(kTokenPollInterval);
  }
  co_return true;
}

}  // namespace kelvo::shim::service::extension
