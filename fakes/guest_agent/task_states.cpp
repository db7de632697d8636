/*
 * Keeps a small table of processes, keyed by task id and exec id, that follows the task calls
 * already answered. observe changes the table after a call and state reads it to build a State
 * reply; both hold the same mutex. A process has to be entered by Create or Exec before Start or
 * Wait can change it, and Delete removes it.
 */
#include "fakes/guest_agent/task_states.hpp"

#include "containerd/runtime/task/v2/shim.pb.h"

namespace kelvo::fakes::guest_agent {

namespace {

namespace task = containerd::task::v2;
namespace types = containerd::v1::types;

// Gives nullopt when the bytes do not parse, so the callers skip such a message and leave the
// table as it was.
template <class Message>
std::optional<Message> decoded(const std::string& bytes) {
  Message message;
  if (!message.ParseFromString(bytes)) return std::nullopt;
  return message;
}

}  // namespace

void TaskStates::observe(const google::protobuf::MethodDescriptor& method, const std::string& request,
                         const std::string& reply) {
  // The agent's own service lives in another file.
  if (method.service()->file() != task::CreateTaskRequest::descriptor()->file()) return;
  // The bare name is enough from here on, since the check above admits just the task service's
  // file.
  const std::string& name = method.name();
  const std::lock_guard lock(mutex_);
  if (name == "Create") {
    if (auto create = decoded<task::CreateTaskRequest>(request)) {
      // The task's first process has the empty exec id. Pids count up from 100, so a Create
      // followed by an Exec gives 100 and 101; creating the same key again replaces the entry with
      // a new pid.
      processes_[{create->id(), ""}] = Process{next_pid_++, types::CREATED, 0};
    }
  } else if (name == "Exec") {
    if (auto exec = decoded<task::ExecProcessRequest>(request)) {
      processes_[{exec->id(), exec->exec_id()}] = Process{next_pid_++, types::CREATED, 0};
    }
  } else if (name == "Start") {
    auto start = decoded<task::StartRequest>(request);
    if (!start) return;
    // find, not operator[], so that starting an unknown process does not invent an entry with pid
    // 0.
    if (auto found = processes_.find({start->id(), start->exec_id()}); found != processes_.end()) {
      found->second.status = types::RUNNING;
    }
  } else if (name == "Wait") {
    auto wait = decoded<task::WaitRequest>(request);
    // The exit status is in the reply; the request just says which process was waited for.
    auto exit = decoded<task::WaitResponse>(reply);
    if (!wait || !exit) return;
    if (auto found = processes_.find({wait->id(), wait->exec_id()}); found != processes_.end()) {
      found->second.status = types::STOPPED;
      found->second.exit_status = exit->exit_status();
    }
  } else if (name == "Delete") {
    if (auto deleted = decoded<task::DeleteRequest>(request)) processes_.erase({deleted->id(), deleted->exec_id()});
  }
}

std::optional<std::string> TaskStates::state(const std::string& request) const {
  // Decoded before the lock is taken, as it touches no shared state.
  auto asked = decoded<task::StateRequest>(request);
  if (!asked) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const auto found = processes_.find({asked->id(), asked->exec_id()});
  if (found == processes_.end()) return std::nullopt;
  task::StateResponse state;
  state.set_id(asked->id());
  state.set_exec_id(asked->exec_id());
  state.set_pid(found->second.pid);
  state.set_status(static_cast<types::Status>(found->second.status));
  state.set_exit_status(found->second.exit_status);
  return state.SerializeAsString();
}

}  // namespace kelvo::fakes::guest_agent
