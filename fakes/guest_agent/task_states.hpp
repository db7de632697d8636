#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>

namespace kelvo::fakes::guest_agent {

// What the guest's task service has been told of its tasks and processes, so
// that an unscripted State answers as a guest would: the pid the process got
// at Create or Exec, CREATED, RUNNING once started, STOPPED with its exit
// status once a Wait of it was answered; a deleted process is forgotten.
class TaskStates {
 public:
  // Takes in a call of containerd's task service that succeeded with `reply`.
  void observe(const google::protobuf::MethodDescriptor& method, const std::string& request, const std::string& reply);

  // The encoded StateResponse for a State `request`; none for a process it has not seen.
  std::optional<std::string> state(const std::string& request) const;

 private:
  struct Process {
    std::uint32_t pid = 0;
    int status = 0;  // containerd.v1.types.Status
    std::uint32_t exit_status = 0;
  };
  using Key = std::pair<std::string, std::string>;  // id, exec id

  mutable std::mutex mutex_;
  std::map<Key, Process> processes_;
  // Guest pids as an init would hand them out, after its own.
  std::uint32_t next_pid_ = 100;
};

}  // namespace kelvo::fakes::guest_agent
