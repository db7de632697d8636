#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "shim/entry/streams.hpp"

// The `list` subcommand: the node's ready pod sandboxes of this runtime, as
// containerd's CRI runtime service reports them.
namespace kelvo::shim::entry {

inline constexpr std::string_view kDefaultContainerdSocket = "/run/containerd/containerd.sock";

// containerd's socket path from the arguments after `list`: none, or
// "--containerd" and the path.
platform::Result<std::string> containerd_socket_path(std::span<const std::string> args);

// Ready sandboxes only. SANDBOX_READY is the enum's zero value, so the state
// is set explicitly: an absent state would mean "any state".
runtime::v1::ListPodSandboxRequest ready_sandboxes_request();

// The output for a reply: this runtime's sandboxes sorted by id under a
// header, or "No active sandboxes.".
std::string sandbox_table(const runtime::v1::ListPodSandboxResponse& response);

// Checks and probes the socket, asks containerd and writes the table to `out`.
platform::Awaitable<platform::Result<void>> list_sandboxes(std::span<const std::string> args, int out);

// `list [--containerd <addr>]`, given the arguments after "list": the table on
// standard output and 0, or "list: " and the error chain on standard error and 1.
platform::Awaitable<int> list_command(std::span<const std::string> args, Streams streams = Streams());

}  // namespace kelvo::shim::entry
