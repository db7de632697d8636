#pragma once

#include <filesystem>

#include "platform/testing/test_mounts.hpp"

namespace kelvo::shim::vm::stop::testing {

using platform::testing::TestMounts;

// Makes the directory `dir` with one file "keep" in it.
std::filesystem::path make_dir_with_file(const std::filesystem::path& dir);

}  // namespace kelvo::shim::vm::stop::testing
