#include "cri-proxy/process/args.hpp"

#include <fmt/format.h>

namespace kelvo::cri_proxy::process {

platform::Result<CriProxyArgs> parse_args(std::span<const std::string> args) {
  CriProxyArgs parsed;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& option = args[i];
    std::string* value = nullptr;
    if (option == "--listen") value = &parsed.listen;
    if (option == "--containerd") value = &parsed.containerd;
    if (value == nullptr) return std::unexpected(platform::Error(fmt::format("unknown flag: {}", option)));
    if (i + 1 == args.size()) return std::unexpected(platform::Error(fmt::format("{} requires a value", option)));
    *value = args[i + 1];
  }
  // A relative path would bind, and remove what stands there first, wherever the proxy was started.
  if (!parsed.listen.starts_with('/')) {
    return std::unexpected(platform::Error(fmt::format("--listen must be an absolute path: {}", parsed.listen)));
  }
  return parsed;
}

}  // namespace kelvo::cri_proxy::process
