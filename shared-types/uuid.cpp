/*
 * Builds version-4 UUIDs by filling 16 bytes from getrandom, fixing the version and variant bits,
 * and formatting the result as text. A kernel failure travels back as an error, never as a partly
 * filled UUID.
 */
#include "shared-types/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <span>

#include "shared-types/hex.hpp"

namespace kelvo::shared_types {

platform::Result<UuidBytes> random_uuid_v4() {
  UuidBytes bytes{};
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop resumes
  // at `filled`.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::Error::from_errno("getrandom", errno));
    filled += static_cast<std::size_t>(n);
  }
  // The random low bits survive: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string uuid_text(const UuidBytes& bytes) {
  const std::span<const std::uint8_t> all(bytes);
  std::string text;
  text.reserve(36);
  append_hex(text, all.subspan(0, 4));
  for (const std::size_t group : {4, 6, 8}) {
    text += '-';
    append_hex(text, all.subspan(group, 2));
  }
  text += '-';
  append_hex(text, all.subspan(10));
  return text;
}

platform::Result<std::string> new_uuid_v4() {
  auto bytes = random_uuid_v4();
  if (!bytes) return std::unexpected(std::move(bytes.error()).with_context("generate a random UUID"));
  return uuid_text(*bytes);
}

}  // namespace kelvo::shared_types
