#pragma once

#include <filesystem>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::fs {

// A blocking, close-on-exec Unix-domain stream connection to `path`. The
// error is the operating system's alone (ENAMETOOLONG for a path that does
// not fit a socket address).
Result<UniqueFd> connect_unix(const std::filesystem::path& path);

}  // namespace kelvo::platform::fs
