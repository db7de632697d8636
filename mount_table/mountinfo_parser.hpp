#pragma once

#include <string_view>
#include <vector>

#include "mount_table/mount_entry.hpp"
#include "platform/error/error.hpp"

namespace kelvo::mount_table {

// The entries of a mountinfo file's text, in file order, or the first error
// under the context "parse mountinfo"; never a partial list.
platform::Result<std::vector<MountEntry>> parse_mountinfo(std::string_view text);

}  // namespace kelvo::mount_table
