/*
 * Checks which paths are accepted as relative and what is kept of them, then the component helpers
 * for "..", prefixes and normal form. Accepted values keep their spelling while the file name and
 * parent come from the components, so differently written paths can share both. Refused values
 * must fail in the plain check and in `parse` alike.
 */
#include "shared-types/relative_path.hpp"

#include <string>

#include <gtest/gtest.h>

#include "shared-types/path_components.hpp"
#include "shared-types/quoted.hpp"

namespace kelvo::shared_types {
namespace {

TEST(RelativePath, KeepsSafeValuesExactlyAndNamesTheirLastComponent) {
  struct Case {
    std::string value;
    std::string file_name;
    std::string parent;
  };
  // "a//b", "a/b/" and "a/./b" all split into a and b, because empty parts and a '.' after the
  // first name drop out. The 0xFF byte shows that a name need not be valid UTF-8.
  const Case cases[] = {
      {"a", "a", ""},          {"a/b", "b", "a"},       {"a//b", "b", "a"},           {"a/b/", "b", "a"},
      {"a/./b", "b", "a"},     {"a/b/.", "b", "a"},     {"x//y/./z/", "z", "x/y"},    {"a\xFF/b c", "b c", "a\xFF"},
  };
  for (const auto& c : cases) {
    const auto path = RelativePath::parse("child path", c.value);
    ASSERT_TRUE(path) << c.value << ": " << path.error().to_string();
    EXPECT_EQ(path->path(), c.value);
    EXPECT_EQ(path->file_name(), c.file_name) << c.value;
    EXPECT_EQ(path->parent(), c.parent) << c.value;
    EXPECT_EQ(fmt::format("{}", *path), c.value);
  }
}

TEST(RelativePath, RefusesEverythingThatCouldLeaveTheRootNamingTheValue) {
  // Any ".." is refused, even in "a/../b", where the name before it would cancel it out. The last
  // value puts a newline into the message, which must show it escaped.
  for (std::string value : {"", "/a", "./a", ".", "a/../b", "..", "a/..", "//", "a\n/../b"}) {
    EXPECT_FALSE(is_safe_relative_path(value)) << value;
    const auto path = RelativePath::parse("relative_under", value);
    ASSERT_FALSE(path) << value;
    EXPECT_EQ(path.error().to_string(), "relative_under is not a safe relative path: " + shared_types::quoted(value));
  }
}

TEST(RelativePath, ParentDirComponentsAreFoundOnlyAsWholeComponents) {
  // Dots that are only part of a name, as in "..y" and "y..", do not count.
  const std::pair<std::string_view, bool> cases[] = {
      {"/x/../y", true}, {"..", true}, {"a/..", true}, {"../a", true},
      {"/x/..y", false}, {"/x/./y", false}, {"/x/y..", false}, {"", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(has_parent_dir_component(path), expected) << path;
}

TEST(RelativePath, PrefixesAndKeysCompareWholeComponents) {
  EXPECT_EQ(strip_path_prefix("/x/pods/uid/a/b/", "/x/pods/uid"), "a/b/");
  EXPECT_EQ(strip_path_prefix("/x//pods/./uid/a", "/x/pods/uid/"), "a");
  // An exact match leaves an empty rest, which is not the same answer as nullopt for no match.
  EXPECT_EQ(strip_path_prefix("/x/pods/uid", "/x/pods/uid/"), "");
  // "uid2" begins with the text "uid" but is a different component, so a plain text prefix test
  // would be wrong here.
  EXPECT_EQ(strip_path_prefix("/x/pods/uid2", "/x/pods/uid"), std::nullopt);
  EXPECT_EQ(strip_path_prefix("x/pods/uid/a", "/x/pods/uid"), std::nullopt);
  EXPECT_EQ(normalized_path("/a//b/./c/"), "/a/b/c");
  // A '.' at the start survives, while the one inside the path above is dropped.
  EXPECT_EQ(normalized_path("./a/"), "./a");
  EXPECT_EQ(normalized_path("/"), "/");
}

}  // namespace
}  // namespace kelvo::shared_types
