#include "config/sysfs.hpp"

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "shared-types/decimal.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::config {

namespace {

std::string_view trim_white_space(std::string_view text) {
  auto white_at = [](std::string_view t, bool front) {
    if (t.empty()) return std::size_t{0};
    if (front) {
      const auto c = shared_types::decode_utf8(t);
      return c.valid && shared_types::is_white_space(c.code_point) ? c.size : std::size_t{0};
    }
    // Step back over the last character: at most four bytes, starting at a non-continuation byte.
    std::size_t start = t.size() - 1;
    while (start > 0 && t.size() - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    const auto c = shared_types::decode_utf8(t.substr(start));
    return c.valid && c.size == t.size() - start && shared_types::is_white_space(c.code_point) ? c.size
                                                                                               : std::size_t{0};
  };
  while (auto n = white_at(text, true)) text.remove_prefix(n);
  while (auto n = white_at(text, false)) text.remove_suffix(n);
  return text;
}

}  // namespace

platform::Result<std::uint64_t> read_sysfs_u64(const std::filesystem::path& path) {
  auto contents = platform::fs::read_file(path);
  if (!contents) return std::unexpected(contents.error().with_context(fmt::format("reading {}", path.string())));
  if (!shared_types::is_valid_utf8(*contents)) {
    return std::unexpected(platform::Error("stream did not contain valid UTF-8")
                               .with_context(fmt::format("reading {}", path.string())));
  }
  const std::string_view trimmed = trim_white_space(*contents);
  const auto value = shared_types::parse_u64(trimmed);
  if (!value) {
    return std::unexpected(platform::Error(std::string(value.error()))
                               .with_context(fmt::format("parsing {} contents {}", path.string(),
                                                         shared_types::quoted(trimmed))));
  }
  return *value;
}

}  // namespace kelvo::config
