#include "build_paths.hpp"
#include "platform/testing/private_mounts.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

namespace kelvo::platform::testing {
namespace {

namespace fs = std::filesystem;

// In a child of its own: a tmpfs over the directory that holds this tree (as
// /tmp holds a clone made there) hides everything else in it, and the source
// and build trees stay whole.
[[noreturn]] void check_tmpfs_over_the_trees_holder() {
  const fs::path tree = fs::canonical(build_paths::kSourceDir);
  const fs::path holder = tree.parent_path();
  // What must stay: the entries of `holder` that lead to either tree.
  std::set<fs::path> kept;
  for (const fs::path& path : {tree, fs::canonical(build_paths::kBinaryDir)}) {
    const fs::path relative = path.lexically_relative(holder);
    if (!relative.empty() && *relative.begin() != "..") kept.insert(holder / *relative.begin());
  }
  const auto entered = enter_private_mounts({holder.string()}, "0755");
  if (!entered) {
    std::cerr << entered.error().to_string() << "\n";
    std::exit(1);
  }
  std::set<fs::path> left;
  for (const auto& entry : fs::directory_iterator(holder)) left.insert(entry.path());
  if (left != kept) {
    std::cerr << "left in " << holder << ": " << left.size() << " entries\n";
    std::exit(2);
  }
  if (!fs::exists(tree / "CMakeLists.txt") || !fs::exists(fs::path(build_paths::kBinaryDir) / "CMakeCache.txt")) {
    std::cerr << "the trees are hidden\n";
    std::exit(3);
  }
  std::exit(0);
}

TEST(PrivateMounts, TmpfsOverTheTreesDirectoryKeepsTheTrees) {
  EXPECT_EXIT(check_tmpfs_over_the_trees_holder(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::platform::testing
