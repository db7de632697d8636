#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::mount_table {

// Comma-separated mount options: each a bare name or name=value.
using MountOptions = std::map<std::string, std::optional<std::string>>;

// A propagation tag from the optional fields of a mountinfo line.
struct OptionalField {
  enum class Tag { Shared, Master, PropagateFrom, Unbindable };

  Tag tag;
  // The N of shared:N, master:N and propagate_from:N; 0 for unbindable.
  std::uint32_t peer_group = 0;

  bool operator==(const OptionalField&) const = default;
};

// One line of a mountinfo file (proc(5)). Texts are kept as the kernel wrote
// them: a space in a path stays the four characters \040, and callers compare
// that raw form.
struct MountEntry {
  std::int32_t mount_id = 0;
  std::int32_t parent_id = 0;
  std::string major_minor;
  std::string root;
  std::filesystem::path mount_point;
  MountOptions mount_options;
  std::vector<OptionalField> optional_fields;
  std::string fs_type;
  // Unset when the kernel wrote "none" or nothing.
  std::optional<std::string> mount_source;
  MountOptions super_options;

  bool operator==(const MountEntry&) const = default;
};

}  // namespace kelvo::mount_table
