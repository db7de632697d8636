#include "cri-proxy/kelvo_containers.hpp"

namespace kelvo::cri_proxy {

void KelvoContainers::insert(std::string container_id, std::string sandbox_id) {
  const std::lock_guard lock(state_->mutex);
  state_->sandbox_of.insert_or_assign(std::move(container_id), std::move(sandbox_id));
}

void KelvoContainers::insert_all(std::vector<std::pair<std::string, std::string>> records) {
  const std::lock_guard lock(state_->mutex);
  state_->sandbox_of.reserve(state_->sandbox_of.size() + records.size());
  for (auto& [container_id, sandbox_id] : records) {
    state_->sandbox_of.insert_or_assign(std::move(container_id), std::move(sandbox_id));
  }
}

std::optional<std::string> KelvoContainers::find(const std::string& container_id) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->sandbox_of.find(container_id);
  if (found == state_->sandbox_of.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> KelvoContainers::erase(const std::string& container_id) {
  const std::lock_guard lock(state_->mutex);
  auto node = state_->sandbox_of.extract(container_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<std::string> KelvoContainers::erase_sandbox(const std::string& sandbox_id) {
  std::vector<std::string> removed;
  const std::lock_guard lock(state_->mutex);
  std::erase_if(state_->sandbox_of, [&](const auto& record) {
    if (record.second != sandbox_id) return false;
    removed.push_back(record.first);
    return true;
  });
  return removed;
}

std::vector<std::pair<std::string, std::string>> KelvoContainers::entries() const {
  const std::lock_guard lock(state_->mutex);
  return {state_->sandbox_of.begin(), state_->sandbox_of.end()};
}

}  // namespace kelvo::cri_proxy
