#pragma once

#include <filesystem>
#include <string>

#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"

// The guest's side of WriteFile, for tests that compare the guest's copy of
// a host tree with the host: each request is applied below a directory of
// the stand-in's own, which stands for the guest's "/". Nothing is reached
// through a symbolic link and no path may climb out with "..".
namespace kelvo::fakes::guest_agent {

class WriteApplier {
 public:
  explicit WriteApplier(std::filesystem::path root) : root_(root.native()) {}

  // Applies one encoded WriteFileRequest: a directory (path ending in '/'),
  // a file with its content and mode, a symbolic link, or a removal of
  // whatever is at the path.
  platform::Result<void> apply(const std::string& encoded_request);

 private:
  platform::fs::RootedDir root_;
};

}  // namespace kelvo::fakes::guest_agent
