// How the delete action reads the records of a sandbox's runtime state directory.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error/error.hpp"

namespace kelvo::shim::entry {

// Reads a whole record of at most `max_bytes`: platform::fs::read_file, which tests replace.
using ReadRecord =
    std::function<platform::Result<std::string>(const std::filesystem::path& path, std::size_t max_bytes)>;

// Whether a record that could not be read may be read by a later run:
// descriptors or memory ran short, or a signal came. Other failures stay.
constexpr bool read_may_clear(int os_errno) {
  return os_errno == EMFILE || os_errno == ENFILE || os_errno == ENOMEM || os_errno == EINTR;
}

}  // namespace kelvo::shim::entry
