/*
 * Maps kubelet's cgroup parent to a directory below the cgroup v2 root and reads single numbers
 * from the files there. A read goes through the mapping, then a size-bounded file read, then the
 * decimal parse. Failure at any of the three gives none, so a caller cannot tell a missing file
 * from one that holds "max".
 */
#include "shim/sandbox/pod_cgroup.hpp"

#include <algorithm>

#include "platform/fs/files.hpp"
#include "shared-types/decimal.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::sandbox {

namespace {

constexpr std::string_view kSliceSuffix = ".slice";
// A single-value cgroup file.
constexpr std::size_t kValueFileMaxBytes = 4096;

// "a-b-c.slice" as "a.slice/a-b.slice/a-b-c.slice"; a name systemd would
// refuse (an empty part between dashes) stays as it is.
std::string expand_slice(std::string_view name) {
  // The name must end in the suffix, which pod_cgroup_dir checks first; a shorter name would wrap
  // the unsigned subtraction.
  const std::string_view stem = name.substr(0, name.size() - kSliceSuffix.size());
  if (stem.starts_with('-') || stem.ends_with('-') || stem.find("--") != stem.npos) return std::string(name);
  std::string path;
  // Each dash closes one ancestor: in "a-b-c.slice" the dashes at 1 and 3 add "a.slice/" and
  // "a-b.slice/", and the whole name follows as the leaf.
  for (std::size_t dash = stem.find('-'); dash != stem.npos; dash = stem.find('-', dash + 1)) {
    path += stem.substr(0, dash);
    path += kSliceSuffix;
    path += '/';
  }
  path += name;
  return path;
}

// Compares whole components, so "a/../b" is caught while "a..b" passes.
bool has_dot_dot(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> pod_cgroup_dir(std::string_view cgroup_parent) {
  while (cgroup_parent.starts_with('/')) cgroup_parent.remove_prefix(1);
  if (cgroup_parent.empty() || has_dot_dot(cgroup_parent)) return std::nullopt;
  // The root slice "-.slice" is the cgroup root itself.
  if (cgroup_parent == "-.slice") return std::nullopt;
  // A value with a slash counts as a path already nested, and a bare ".slice" has no stem to
  // expand; both are returned unchanged.
  const bool one_slice = cgroup_parent.find('/') == cgroup_parent.npos && cgroup_parent.ends_with(kSliceSuffix) &&
                         cgroup_parent.size() > kSliceSuffix.size();
  if (one_slice) return expand_slice(cgroup_parent);
  return std::string(cgroup_parent);
}

std::optional<std::int64_t> parse_trimmed_i64(std::string_view text) {
  auto value = shared_types::parse_i64(shared_types::trim_white_space(text));
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::int64_t> read_cgroup_value(const shared_types::HostPaths& paths, std::string_view cgroup_parent,
                                              std::string_view file) {
  const auto dir = pod_cgroup_dir(cgroup_parent);
  if (!dir) return std::nullopt;
  auto text = platform::fs::read_file(paths("/sys/fs/cgroup") / *dir / file, kValueFileMaxBytes);
  if (!text) return std::nullopt;
  return parse_trimmed_i64(*text);
}

}  // namespace kelvo::shim::sandbox
