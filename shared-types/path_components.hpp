#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::shared_types {

// One component of a path as the kernel resolves it.
struct PathComponent {
  enum class Kind { Root, CurrentDir, ParentDir, Normal };
  Kind kind;
  std::string_view text;

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// The components of `path`: runs of '/' collapse, a "." is kept only as the
// first component of a relative path, a trailing '/' adds nothing.
std::vector<PathComponent> path_components(std::string_view path);

// What follows `prefix` in `path` when `prefix`'s components begin `path`'s
// (so "/a/bc" is not under "/a/b"), without leading '/' or "./"; nullopt
// otherwise.
std::optional<std::string_view> strip_path_prefix(std::string_view path, std::string_view prefix);

// `path` with its components joined by single '/': two paths are the same
// path exactly when these are equal.
std::string normalized_path(std::string_view path);

// `rest` below `base`, with one '/' between them; `base` alone when `rest` is empty.
std::string join_path(std::string_view base, std::string_view rest);

// True when `path` has a ".." component anywhere.
bool has_parent_dir_component(std::string_view path);

}  // namespace kelvo::shared_types
