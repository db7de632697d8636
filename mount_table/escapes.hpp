#pragma once

#include <string>
#include <string_view>

#include "mount_table/mount_entry.hpp"

namespace kelvo::mount_table {

// A path field of a mountinfo line as the path itself: the kernel writes a
// space, tab, newline and backslash as a backslash and three octal digits.
std::string decode_mountinfo_escapes(std::string_view field);

// Whether `entry` is mounted at `path`: its decoded mount point and `path`
// name the same path component by component.
bool is_mounted_at(const MountEntry& entry, std::string_view path);

}  // namespace kelvo::mount_table
