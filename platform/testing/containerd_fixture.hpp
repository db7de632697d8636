#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.hpp"
#include "platform/process/child.hpp"
#include "platform/process/read.hpp"

namespace kelvo::platform::testing {

// A containerd of the test's own: root, state, config and sockets in a fresh
// temporary directory; stopped and removed when destroyed.
class PrivateContainerd {
 public:
  static constexpr const char* kContainerdBinary = "/usr/bin/containerd";
  static constexpr const char* kCtrBinary = "/usr/bin/ctr";

  // Whether containerd is on this machine at all; tests skip only when it is not.
  static bool installed();

  // Starts containerd and waits (bounded) until its gRPC and ttrpc sockets accept connections.
  static Result<std::unique_ptr<PrivateContainerd>> start();

  PrivateContainerd(const PrivateContainerd&) = delete;
  PrivateContainerd& operator=(const PrivateContainerd&) = delete;
  // Stops containerd (SIGTERM, then SIGKILL after a bounded wait), unmounts
  // whatever is still mounted below dir() and removes the directory tree.
  ~PrivateContainerd();

  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // The unix socket path of the gRPC API.
  std::string grpc_address() const;
  // The unix socket path of the ttrpc API (containerd's default "<grpc>.ttrpc").
  std::string ttrpc_address() const;
  // containerd's stdout and stderr, for a failing test to print.
  std::filesystem::path log_path() const;

  // Runs `ctr --address <grpc> <args...>` to completion and returns its output.
  Result<process::Output> ctr(std::vector<std::string> args) const;

 private:
  explicit PrivateContainerd(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<void> write_config() const;
  Result<void> spawn_containerd();
  Result<void> wait_until_serving();
  void stop();

  std::filesystem::path dir_;
  // Only binds the child's pidfd; never run, the waits here block.
  boost::asio::io_context io_;
  std::optional<process::Child> child_;
};

}  // namespace kelvo::platform::testing
