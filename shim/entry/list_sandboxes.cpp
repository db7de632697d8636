#include "shim/entry/list_sandboxes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "containerd/cri_runtime_client.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unix_connect.hpp"

namespace kelvo::shim::entry {

namespace cri = runtime::v1;

namespace {

constexpr std::size_t kIdColumnWidth = 64;

bool served_here(std::string_view runtime_handler) {
  return runtime_handler == "confidential-sandbox" || runtime_handler == "isolated-sandbox";
}

// `text` left-aligned in `width` characters; longer text stays whole.
std::string padded(std::string_view text, std::size_t width) {
  // Replies are valid UTF-8: count every byte that starts a character.
  const auto characters = static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  std::string line(text);
  if (characters < width) line.append(width - characters, ' ');
  return line;
}

std::string pod_column(const cri::PodSandbox& sandbox) {
  if (!sandbox.has_metadata()) return {};
  return sandbox.metadata().namespace_() + "/" + sandbox.metadata().name();
}

platform::Result<void> check_reachable(const std::string& socket) {
  struct stat status {};
  if (::stat(socket.c_str(), &status) != 0) {
    return std::unexpected(platform::Error(
        fmt::format("containerd socket not found: {} (pass --containerd for a non-default socket)", socket)));
  }
  // The probe connection is closed at once; it only turns an unusable socket into a clear message.
  if (auto probe = platform::fs::connect_unix(socket); !probe) {
    return std::unexpected(
        std::move(probe.error()).with_context(fmt::format("cannot connect to {} (try running as root)", socket)));
  }
  return {};
}

}  // namespace

platform::Result<std::string> containerd_socket_path(std::span<const std::string> args) {
  if (args.empty()) return std::string(kDefaultContainerdSocket);
  if (args.size() == 2 && args[0] == "--containerd") return args[1];
  if (args.size() == 1 && args[0] == "--containerd") {
    return std::unexpected(platform::Error("--containerd requires a value"));
  }
  return std::unexpected(platform::Error(fmt::format("unknown argument: {}", args[0])));
}

cri::ListPodSandboxRequest ready_sandboxes_request() {
  cri::ListPodSandboxRequest request;
  request.mutable_filter()->mutable_state()->set_state(cri::SANDBOX_READY);
  return request;
}

std::string sandbox_table(const cri::ListPodSandboxResponse& response) {
  std::vector<const cri::PodSandbox*> kept;
  for (const auto& sandbox : response.items()) {
    if (served_here(sandbox.runtime_handler())) kept.push_back(&sandbox);
  }
  if (kept.empty()) return "No active sandboxes.\n";
  // std::string compares as unsigned bytes.
  std::ranges::stable_sort(kept, {},
                           [](const cri::PodSandbox* sandbox) -> const std::string& { return sandbox->id(); });
  std::string text = padded("SANDBOX ID", kIdColumnWidth) + "  POD\n";
  for (const auto* sandbox : kept) text += padded(sandbox->id(), kIdColumnWidth) + "  " + pod_column(*sandbox) + "\n";
  return text;
}

platform::Awaitable<platform::Result<void>> list_sandboxes(std::span<const std::string> args, int out) {
  auto socket = containerd_socket_path(args);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (auto reachable = check_reachable(*socket); !reachable) co_return std::unexpected(std::move(reachable.error()));
  auto request = ready_sandboxes_request();
  auto response = co_await containerd::list_pod_sandboxes(*socket, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (auto written = platform::fs::write_all(out, sandbox_table(*response)); !written) {
    co_return std::unexpected(std::move(written.error()).with_context("write to stdout"));
  }
  co_return platform::Result<void>();
}

platform::Awaitable<int> list_command(std::span<const std::string> args, Streams streams) {
  auto listed = co_await list_sandboxes(args, streams.out);
  if (listed) co_return 0;
  tell(streams.err, fmt::format("list: {}\n", listed.error().to_string()));
  co_return 1;
}

}  // namespace kelvo::shim::entry
