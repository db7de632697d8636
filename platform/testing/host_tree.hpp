#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared-types/host_paths.hpp"

namespace kelvo::platform::testing {

// A fresh directory "<prefix>-XXXXXX" under the temporary directory.
std::filesystem::path make_temp_dir(std::string_view prefix);

// A host tree of a test's own: a fresh temporary directory that stands in for
// "/" through the host-paths value; removed with this value.
class HostTree {
 public:
  HostTree();
  ~HostTree();
  HostTree(const HostTree&) = delete;
  HostTree& operator=(const HostTree&) = delete;

  const shared_types::HostPaths& paths() const { return paths_; }

  // Writes `contents` to the host file `file` ("/sys/..."), creating its directories.
  void holds(std::string_view file, std::string_view contents) const;
  // The host file's bytes; empty when it is missing.
  std::string contents(std::string_view file) const;

 private:
  shared_types::HostPaths paths_;
};

}  // namespace kelvo::platform::testing
