#include "cri-proxy/kelvo_containers.hpp"

namespace kelvo::cri_proxy {

void KelvoContainers::insert(std::string container_id, std::string sandbox_id) {
  const std::lock_guard lock(state_->mutex);
  state_->sandbox_of.insert_or_assign(std::move(container_id), std::move(sandbox_id));
}

void KelvoContainers::erase(const std::string& container_id) {
  const std::lock_guard lock(state_->mutex);
  state_->sandbox_of.erase(container_id);
}

std::vector<std::pair<std::string, std::string>> KelvoContainers::entries() const {
  const std::lock_guard lock(state_->mutex);
  return {state_->sandbox_of.begin(), state_->sandbox_of.end()};
}

}  // namespace kelvo::cri_proxy
