#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::shim::entry::testing {

// An in-memory file standing in for a subcommand's stream: read from the
// start when it is standard input, read back when it is an output.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name, std::string_view content = {}) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (!fd_ || !platform::fs::write_all(fd_.get(), content) || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      throw std::runtime_error("cannot set up an in-memory file");
    }
  }

  int fd() const { return fd_.get(); }

  // Everything in the file.
  std::string text() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_.get(), buffer, sizeof(buffer), offset);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

 private:
  platform::fs::UniqueFd fd_;
};

}  // namespace kelvo::shim::entry::testing
