/*
 * Parses mountinfo text line by line. Each line is checked for valid UTF-8, split into columns and
 * turned into an entry, with the "-" column dividing the optional fields from the last three. The
 * first failure ends the parse and discards the entries gathered so far. The helpers return bare
 * errors, and the outer loop adds the line number and context.
 */
#include "mount_table/mountinfo_parser.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::mount_table {
namespace {

using platform::Error;
using platform::Result;

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const shared_types::Utf8Char c = shared_types::decode_utf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.size);
  }
  return true;
}

// The columns of a line, split at every blank so that an empty column
// survives: the kernel writes an empty mount source as nothing between two
// blanks.
std::vector<std::string_view> split_columns(std::string_view line) {
  // "fuse  rw" gives "fuse", "" and "rw". An empty line still gives one empty column, so the
  // result is never empty.
  std::vector<std::string_view> columns;
  for (;;) {
    const auto blank = line.find(' ');
    columns.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return columns;
    line.remove_prefix(blank + 1);
  }
}

Error missing(std::string_view column) { return Error(fmt::format("missing {}", column)); }

template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range: "1x", "+1" and an empty text are refused, and a
  // minus sign is accepted only for signed types.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::int32_t> parse_id(std::string_view text, std::string_view name) {
  if (auto value = parse_decimal<std::int32_t>(text)) return *value;
  return std::unexpected(Error(fmt::format("invalid {} {}", name, shared_types::quoted(text))));
}

MountOptions parse_options(std::string_view text) {
  MountOptions options;
  while (!text.empty()) {
    const std::string_view option = text.substr(0, text.find(','));
    // The last option has no comma after it, so the length to remove is capped at what is left.
    text.remove_prefix(std::min(text.size(), option.size() + 1));
    if (option.empty()) continue;
    const auto equals = option.find('=');
    if (equals == std::string_view::npos) {
      // A bare name maps to no value, while "data=" maps to an empty one. When a name is repeated,
      // the last occurrence wins.
      options.insert_or_assign(std::string(option), std::nullopt);
    } else {
      options.insert_or_assign(std::string(option.substr(0, equals)), std::string(option.substr(equals + 1)));
    }
  }
  return options;
}

// One optional field; nothing for a tag this reader does not know.
Result<std::optional<OptionalField>> parse_optional_field(std::string_view text) {
  using Tag = OptionalField::Tag;
  if (text == "unbindable") return OptionalField{Tag::Unbindable};
  struct Numbered {
    std::string_view prefix;
    Tag tag;
  };
  static constexpr Numbered numbered[] = {
      {"shared:", Tag::Shared}, {"master:", Tag::Master}, {"propagate_from:", Tag::PropagateFrom}};
  // The prefixes include the colon, so a plain "shared" counts as unknown and is skipped, while
  // "shared:x" has a known tag with a bad number and is an error.
  for (const auto& [prefix, tag] : numbered) {
    if (!text.starts_with(prefix)) continue;
    const auto peer_group = parse_decimal<std::uint32_t>(text.substr(prefix.size()));
    if (peer_group) return OptionalField{tag, *peer_group};
    return std::unexpected(Error(fmt::format("invalid optional field {}", shared_types::quoted(text))));
  }
  return std::nullopt;
}

Result<MountEntry> parse_line(std::string_view line) {
  const std::vector<std::string_view> columns = split_columns(line);
  static constexpr std::string_view leading[] = {"mount id", "parent id",   "major:minor",
                                                 "root",     "mount point", "mount options"};
  static constexpr std::string_view trailing[] = {"file-system type", "mount source", "super options"};
  // The number of columns present is also the index of the first one missing: four columns report
  // leading[4], "mount point".
  if (columns.size() < std::size(leading)) return std::unexpected(missing(leading[columns.size()]));
  // The search starts after the six fixed columns, so a "-" among those is not taken for the
  // separator.
  const auto separator = std::find(columns.begin() + std::size(leading), columns.end(), "-");
  if (separator == columns.end()) return std::unexpected(missing("\"-\" separator"));
  // Counts the columns behind the separator. With one, trailing[1] is reported, "mount source";
  // with three or more, separator[1] to separator[3] below are in range.
  const auto after = static_cast<std::size_t>(columns.end() - separator - 1);
  if (after < std::size(trailing)) return std::unexpected(missing(trailing[after]));

  MountEntry entry;
  auto mount_id = parse_id(columns[0], leading[0]);
  if (!mount_id) return std::unexpected(mount_id.error());
  entry.mount_id = *mount_id;
  auto parent_id = parse_id(columns[1], leading[1]);
  if (!parent_id) return std::unexpected(parent_id.error());
  entry.parent_id = *parent_id;
  entry.major_minor = columns[2];
  entry.root = columns[3];
  entry.mount_point = columns[4];
  entry.mount_options = parse_options(columns[5]);

  for (auto column = columns.begin() + std::size(leading); column != separator; ++column) {
    auto field = parse_optional_field(*column);
    if (!field) return std::unexpected(field.error());
    // The outer result tells failure from success, the inner optional a known tag from a skipped
    // one.
    if (*field) entry.optional_fields.push_back(**field);
  }

  entry.fs_type = separator[1];
  // Columns past the super options are left for later kernels.
  if (separator[2] != "none" && !separator[2].empty()) entry.mount_source.emplace(separator[2]);
  entry.super_options = parse_options(separator[3]);
  return entry;
}

}  // namespace

Result<std::vector<MountEntry>> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The newline goes with its line, so a final newline does not produce an extra empty line; an
    // empty line in the middle is still parsed, and fails.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // Checked before the line is split, so error messages that quote a column hold valid text.
    // This error carries no line number.
    if (!is_valid_utf8(line)) {
      return std::unexpected(Error("stream did not contain valid UTF-8").with_context("parse mountinfo"));
    }
    auto entry = parse_line(line);
    if (!entry) {
      Error described(fmt::format("line {}: {}", number, entry.error().message()));
      return std::unexpected(std::move(described).with_context("parse mountinfo"));
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace kelvo::mount_table
