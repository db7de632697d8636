#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "platform/error/error.hpp"

namespace kelvo::containerd::testing {

// A containerd that has hung: a gRPC server on a Unix socket in a directory
// of its own that takes every call and never answers. A call ends only when
// its client gives up.
class SilentContainerd final : public ::grpc::CallbackGenericService {
 public:
  // One call as it arrived.
  struct Call {
    std::string method;
    std::optional<std::chrono::milliseconds> deadline_left;  // none: the client set no deadline
  };

  static platform::Result<std::unique_ptr<SilentContainerd>> start();
  // Cancels the calls still open and removes the directory.
  ~SilentContainerd() override;

  std::string socket() const { return (dir_ / "containerd.sock").string(); }

  std::vector<Call> calls() const;
  // Wait up to `limit` until `count` calls have arrived, or have been given up by their clients.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const;
  bool wait_for_given_up(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  class Hung;
  explicit SilentContainerd(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override;
  void given_up();

  const std::filesystem::path dir_;
  std::unique_ptr<::grpc::Server> server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::size_t given_up_ = 0;
};

}  // namespace kelvo::containerd::testing
