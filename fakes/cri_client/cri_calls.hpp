#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo::fakes::cri_client {

// What one call printed: the reply as protobuf JSON (.proto field names), or
// {"error": {"code": <gRPC code>, "message": "..."}} with `ok` false.
struct Printed {
  nlohmann::ordered_json body;
  bool ok = true;
};

// Runs one CRI call on the socket at `address`, as kubelet makes it:
//   run-pod --config <pod.json> --handler <runtime handler>
//   pull --image <reference> [--pod-config <pod.json>]
//   create --pod <sandbox id> --config <container.json> --pod-config <pod.json>
//   start|status|remove --id <container id>
//   stop --id <container id> [--timeout <seconds>]
//   exec --id <container id> [--timeout <seconds>] -- <command> [args...]
//   pod-status|stop-pod|remove-pod --id <sandbox id>
// The JSON files are PodSandboxConfig and ContainerConfig in protobuf JSON.
// ExecSync's stdout and stderr are printed as text.
Printed call(const std::string& address, const std::string& command, std::span<const std::string> args);

}  // namespace kelvo::fakes::cri_client
