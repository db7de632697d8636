#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared-types/path_components.hpp"

namespace kelvo::shim::mount_sync {

// A set of paths compared component by component ("/a/b/" is "/a/b"); each
// keeps the text it was first inserted with.
class PathSet {
 public:
  void insert(std::string path);
  bool contains(std::string_view path) const;
  std::size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }

  // The paths as inserted, in no particular order.
  std::vector<std::string> paths() const;

 private:
  // Normalised path to the text inserted.
  std::unordered_map<std::string, std::string> paths_;
};

// A value per path, the paths compared the same way.
template <class T>
class PathMap {
 public:
  T& operator[](std::string_view path);
  const T* find(std::string_view path) const;

 private:
  std::unordered_map<std::string, T> values_;
};

template <class T>
T& PathMap<T>::operator[](std::string_view path) {
  return values_[shared_types::normalized_path(path)];
}

template <class T>
const T* PathMap<T>::find(std::string_view path) const {
  const auto it = values_.find(shared_types::normalized_path(path));
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace kelvo::shim::mount_sync
