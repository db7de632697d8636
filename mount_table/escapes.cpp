/*
 * Decodes octal escapes in a single pass, so decoded bytes are never scanned again, and compares
 * mount points after decoding and normalizing.
 */
#include "mount_table/escapes.hpp"

#include <algorithm>

#include "shared-types/path_components.hpp"

namespace kelvo::mount_table {

std::string decode_mountinfo_escapes(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash; a shorter tail is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto digits = field.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_mounted_at(const MountEntry& entry, std::string_view path) {
  return shared_types::normalized_path(decode_mountinfo_escapes(entry.mount_point.native())) ==
         shared_types::normalized_path(path);
}

}  // namespace kelvo::mount_table
