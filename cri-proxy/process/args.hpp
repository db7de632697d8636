#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::process {

inline constexpr std::string_view kDefaultListenPath = "/run/kelvo-sandbox/cri-proxy.sock";
inline constexpr std::string_view kDefaultContainerdPath = "/run/containerd/containerd.sock";

// The proxy's command line: where to make its CRI socket and where containerd's is.
struct CriProxyArgs {
  std::string listen{kDefaultListenPath};
  std::string containerd{kDefaultContainerdPath};
};

// Reads the words after `cri-proxy` as option and value pairs; a later
// option replaces an earlier one, and a value may itself begin with "--".
// The listen path must be absolute. The error's text is the message for
// the "cri-proxy: {}" line.
platform::Result<CriProxyArgs> parse_args(std::span<const std::string> args);

}  // namespace kelvo::cri_proxy::process
