/*
 * Reads one number from a kernel text file in three steps, size-limited read, UTF-8 check and
 * decimal parse, each of which adds the path to its error.
 */
#include "config/sysfs.hpp"

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "shared-types/decimal.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::config {

platform::Result<std::uint64_t> read_sysfs_u64(const std::filesystem::path& path) {
  auto contents = platform::fs::read_file(path, kKernelTextMaxBytes);
  if (!contents) return std::unexpected(contents.error().with_context(fmt::format("reading {}", path.string())));
  if (!shared_types::is_valid_utf8(*contents)) {
    return std::unexpected(
        platform::Error("stream did not contain valid UTF-8").with_context(fmt::format("reading {}", path.string())));
  }
  // "32\n" becomes "32" here, before the parser sees it.
  const std::string_view trimmed = shared_types::trim_white_space(*contents);
  const auto value = shared_types::parse_u64(trimmed);
  if (!value) {
    // The text is quoted in the message so that an empty value can still be seen.
    return std::unexpected(value.error().with_context(
        fmt::format("parsing {} contents {}", path.string(), shared_types::quoted(trimmed))));
  }
  return *value;
}

}  // namespace kelvo::config
