#pragma once

#include <filesystem>

namespace kelvo::shim::vm::stop {

// Unmounts `path`, falling back to a lazy detach when it is busy. Failures are
// logged, not returned: the caller checks the mount table afterwards.
void try_umount(const std::filesystem::path& path);

}  // namespace kelvo::shim::vm::stop
