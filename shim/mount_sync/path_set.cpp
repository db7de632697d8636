/*
 * Keys each path by its normalised form, so different spellings of one path share an entry.
 */
#include "shim/mount_sync/path_set.hpp"

#include "shared-types/path_components.hpp"

namespace kelvo::shim::mount_sync {

void PathSet::insert(std::string path) {
  std::string key = shared_types::normalized_path(path);
  // try_emplace leaves an existing entry alone: after "/a/b/", inserting "/a/b" changes nothing.
  paths_.try_emplace(std::move(key), std::move(path));
}

bool PathSet::contains(std::string_view path) const { return paths_.contains(shared_types::normalized_path(path)); }

std::vector<std::string> PathSet::paths() const {
  std::vector<std::string> texts;
  texts.reserve(paths_.size());
  for (const auto& [key, text] : paths_) texts.push_back(text);
  return texts;
}

}  // namespace kelvo::shim::mount_sync
