/*
 * Parses a colon-separated volume handle into its kind, file system ID, optional path and optional
 * access point. The handle is split into views first, then the field count, the file system ID and
 * the access point are checked in that order, so the first fault found decides the error. Accepted
 * fields are copied into strings, and the result does not depend on the caller's buffer.
 */
#include "shim/csi/volume_handle.hpp"

#include <algorithm>
#include <vector>

namespace kelvo::shim::csi {

namespace {

constexpr std::size_t kMinHexDigits = 8;
constexpr std::size_t kMaxHexDigits = 40;

bool is_prefixed_hex_id(std::string_view value, std::string_view prefix) {
  if (!value.starts_with(prefix)) return false;
  const std::string_view digits = value.substr(prefix.size());
  return digits.size() >= kMinHexDigits && digits.size() <= kMaxHexDigits &&
         std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty fields are kept, so "a::b" gives "a", "" and "b". There is always at least one field, even
// for empty text, which makes fields.front() valid in the caller.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

bool is_file_system_id(std::string_view value) { return is_prefixed_hex_id(value, "fs-"); }

bool is_access_point_id(std::string_view value) { return is_prefixed_hex_id(value, "fsap-"); }

platform::Result<VolumeHandle> parse_volume_handle(std::string_view handle) {
  std::vector<std::string_view> fields = split_fields(handle);
  VolumeHandle parsed;
  // The limit includes the kind prefix when there is one, and a value of 4 later serves as the
  // sign that a prefix must be removed.
  std::size_t limit = 3;
  if (fields.front() == "yrs" || fields.front() == "tesselfiles") {
    parsed.kind = fields.front() == "yrs" ? YrsVolumeKind::Yrs : YrsVolumeKind::TesselFiles;
    limit = 4;
  }
  if (fields.size() > limit) {
    return std::unexpected(
        platform::Error(fmt::format("volume ID {} has too many `:` fields (expected at most {})", handle, limit)));
  }
  if (limit == 4) fields.erase(fields.begin());
  // A bare "yrs" leaves no fields once the prefix is erased, so the emptiness test must come
  // before fields[0].
  if (fields.empty() || !is_file_system_id(fields[0])) {
    return std::unexpected(
        platform::Error(fmt::format("volume ID {}: expected file system ID of the form `fs-[0-9a-f]{{8,40}}`", handle)));
  }
  parsed.file_system_id = fields[0];
  // The path is stored as given, without any check of its form.
  if (fields.size() > 1 && !fields[1].empty()) parsed.path = std::string(fields[1]);
  if (fields.size() > 2 && !fields[2].empty()) {
    if (!is_access_point_id(fields[2])) {
      return std::unexpected(platform::Error(fmt::format(
          "volume ID {}: invalid access point ID {} (expected empty or `fsap-[0-9a-f]{{8,40}}`)", handle, fields[2])));
    }
    parsed.access_point_id = std::string(fields[2]);
  }
  return parsed;
}

}  // namespace kelvo::shim::csi
