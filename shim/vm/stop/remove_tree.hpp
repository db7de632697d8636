#pragma once

#include <filesystem>
#include <system_error>

namespace kelvo::shim::vm::glowspindle {

// Removes `dir` and everything below it; a missing `dir` counts as removed.
// The tree may be owned by the sandbox user, so nothing in it is trusted:
// symbolic links are removed, never followed, and a directory that is the
// root of a mount is never entered (its removal fails with EBUSY). A `dir`
// that is not a directory is unlinked. Blocks; does not throw.
std::error_code remove_tree(const std::filesystem::path& dir) noexcept;

}  // namespace kelvo::shim::vm::glowspindle
