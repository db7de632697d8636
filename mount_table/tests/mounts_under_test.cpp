/*
 * Checks which mount points are selected and in what order, comparing the returned paths as raw
 * text.
 */
#include "mount_table/mounts_under.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::mount_table {
namespace {

// Compares through native(), because path equality would treat "/run/x//a" and "/run/x/a" as the
// same.
std::vector<std::string> under(std::vector<std::filesystem::path> points, const char* dir) {
  std::vector<std::string> texts;
  for (const auto& path : mounts_under(points, dir)) texts.push_back(path.native());
  return texts;
}

TEST(MountsUnder, KeepsTheDirectoryAndItsDescendantsDeepestFirst) {
  struct Case {
    std::vector<std::filesystem::path> points;
    const char* dir;
    std::vector<std::string> expected;
  };
  // "/run/xy" shares only leading characters with "/run/x", "/run" and "/" lie above it, and
  // "run/x/z" is relative, so all four are left out. An escaped name does not match its decoded
  // form.
  const Case cases[] = {
      {{"/run/x/a/b", "/run/x", "/run/x/a"}, "/run/x", {"/run/x/a/b", "/run/x/a", "/run/x"}},
      // Stacked mounts and equal depths keep mountinfo order.
      {{"/run/x/a", "/run/x/b/c", "/run/x//a/", "/run/x/b"},
       "/run/x",
       {"/run/x/b/c", "/run/x/a", "/run/x//a/", "/run/x/b"}},
      {{"/run/xy", "/run", "/", "/run/x/./y", "run/x/z"}, "/run/x", {"/run/x/./y"}},
      {{"/run/x/a"}, "//run/./x/", {"/run/x/a"}},
      {{R"(/run/x/my\040dir/sub)", R"(/run/x/my\040dir)"},
       R"(/run/x/my\040dir)",
       {R"(/run/x/my\040dir/sub)", R"(/run/x/my\040dir)"}},
      {{R"(/run/x/my\040dir)"}, "/run/x/my dir", {}},
      {{}, "/run/x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(under(c.points, c.dir), c.expected) << c.dir;
}

}  // namespace
}  // namespace kelvo::mount_table
