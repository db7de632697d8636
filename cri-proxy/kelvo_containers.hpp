#pragma once

#include <memory>
#include <mutex>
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
  void erase(const std::string& container_id);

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
