#pragma once

#include <filesystem>
#include <string>

#include "containerd/runtime/task/v2/shim.pb.h"
#include "platform/error/error.hpp"

// The shim binary's own actions, run the way containerd 1.7 runs them.
namespace kelvo::fakes::sandbox_controller {

struct ShimInvocation {
  std::string shim;  // the binary
  std::string namespace_name;
  std::string containerd_address;  // containerd's gRPC socket; its ttrpc socket is "<this>.ttrpc"
  std::string id;
  std::filesystem::path bundle;  // the working directory
};

// `start`: launches the shim's server and returns the socket address it prints.
platform::Result<std::string> run_start_action(const ShimInvocation& shim);

// `delete`: cleans up what a dead shim left.
platform::Result<containerd::task::v2::DeleteResponse> run_delete_action(const ShimInvocation& shim);

}  // namespace kelvo::fakes::sandbox_controller
