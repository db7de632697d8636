/*
 * Converts GUIDs between their text and their disk bytes. Guid keeps the bytes in text order, so
 * parse() and to_string() need no reordering, while from_disk() and to_disk() both go through
 * kDiskOrder.
 */
#include "platform/gpt/guid.hpp"

#include <algorithm>

#include "shared-types/uuid.hpp"

namespace kelvo::platform::gpt {

namespace {

// Which written bytes a disk byte holds: the 32-, 16- and 16-bit fields are reversed.
constexpr std::array<std::size_t, 16> kDiskOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Guid> Guid::parse(std::string_view text) {
  constexpr std::array<std::size_t, 4> kDashes = {8, 13, 18, 23};
  if (text.size() != 36) return std::nullopt;
  Bytes written{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::ranges::find(kDashes, i) != kDashes.end()) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // i + 1 stays in range: the dashes split 36 characters into runs of 8, 4, 4, 4 and 12 digits,
    // all even, which also fill written exactly.
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    written[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return Guid(written);
}

Result<Guid> Guid::random_v4() {
  auto written = shared_types::random_uuid_v4();
  if (!written) return std::unexpected(std::move(written.error()));
  return Guid(*written);
}

Guid Guid::from_disk(std::span<const std::uint8_t, 16> bytes) {
  Bytes written{};
  // The permutation is its own inverse, so one table serves both directions: disk bytes af 3d c6
  // 0f become 0f c6 3d af here.
  for (std::size_t i = 0; i < bytes.size(); ++i) written[kDiskOrder[i]] = bytes[i];
  return Guid(written);
}

Guid::Bytes Guid::to_disk() const {
  Bytes disk{};
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = written_[kDiskOrder[i]];
  return disk;
}

std::string Guid::to_string() const { return shared_types::uuid_text(written_); }

}  // namespace kelvo::platform::gpt
