#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kelvo::cri_proxy {

// The containers of this runtime's sandboxes: container id to pod sandbox id.
// Copies share the records; the mutex is held only for in-memory work.
class KelvoContainers {
 public:
  KelvoContainers() : state_(std::make_shared<State>()) {}

  void insert(std::string container_id, std::string sandbox_id);

  // Records every (container id, sandbox id) pair under one lock; a
  // container already recorded gets the new sandbox.
  void insert_all(std::vector<std::pair<std::string, std::string>> records);

  // The sandbox of a recorded container; nothing for any other id.
  std::optional<std::string> find(const std::string& container_id) const;

  // Takes the container's record out; its sandbox id if there was one.
  std::optional<std::string> erase(const std::string& container_id);

  // Takes out the records of every container of `sandbox_id`; their ids.
  std::vector<std::string> erase_sandbox(const std::string& sandbox_id);

  // Every (container id, sandbox id) pair, copied out under the mutex.
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::string> sandbox_of;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::cri_proxy
