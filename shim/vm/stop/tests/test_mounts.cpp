/*
 * Builds a directory holding one file for the tests and, during static initialisation, registers
 * the PrivateMounts environment, which GoogleTest then owns and deletes.
 */
#include "shim/vm/stop/tests/test_mounts.hpp"

#include <fstream>

#include "platform/testing/private_mounts.hpp"

namespace kelvo::shim::vm::stop::testing {

namespace {

[[maybe_unused]] auto* const kPrivateMounts = ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts);

}  // namespace

std::filesystem::path make_dir_with_file(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "keep") << "keep";
  return dir;
}

}  // namespace kelvo::shim::vm::stop::testing
