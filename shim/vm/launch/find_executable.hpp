#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm::launch {

// The first executable regular file called `name` in the directories of
// PATH, in order. Empty and relative PATH entries are skipped: what runs must
// not depend on the working directory.
std::expected<std::filesystem::path, VmError> find_executable(std::string_view name);

}  // namespace kelvo::shim::vm::launch
