#include "sdk/qiz-runtime/env_config/parse.hpp"

#include <optional>
#include <utility>

#include "sdk/qiz-runtime/env_config/text.hpp"

namespace qiz::runtime::env_config {
namespace {

// A line the grammar refuses; the file and line number are added by the caller.
enum class LineFault {
  HeaderWithoutBracket,
  OutsideSection,
  ContinuationWithoutProperty,
  PropertyWithoutEquals,
  PropertyWithoutName,
  SubPropertyWithoutEquals,
  SubPropertyWithoutName,
};

std::string_view message(LineFault fault) {
  switch (fault) {
    case LineFault::HeaderWithoutBracket:
      return "Profile definition must end with ']'";
    case LineFault::OutsideSection:
      return "Expected a profile definition";
    case LineFault::ContinuationWithoutProperty:
      return "Expected a property definition, found continuation";
    case LineFault::PropertyWithoutEquals:
      return "Expected an '=' sign defining a property";
    case LineFault::PropertyWithoutName:
      return "Property did not have a name";
    case LineFault::SubPropertyWithoutEquals:
      return "Expected an '=' sign defining a sub-property";
    case LineFault::SubPropertyWithoutName:
      return "Sub-property did not have a name";
  }
  std::unreachable();
}

enum class CommentRule { AnywhereStarts, NeedsWhiteSpaceBefore };

// Trims, cuts the line before its first comment character and trims again.
std::string_view prepare_line(std::string_view line, CommentRule rule) {
  line = text::trim_blanks(line);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '#' && line[i] != ';') continue;
    if (rule == CommentRule::AnywhereStarts || text::ends_with_unicode_white_space(line.substr(0, i))) {
      return text::trim_blanks(line.substr(0, i));
    }
  }
  return line;
}

struct PropertyLine {
  std::string_view key;
  std::string_view value;
};

enum class PropertyKind { Property, SubProperty };

// A property line split into key and value, or its fault.
std::expected<PropertyLine, LineFault> parse_property_line(std::string_view line, PropertyKind kind) {
  const bool sub_property = kind == PropertyKind::SubProperty;
  line = prepare_line(line, CommentRule::NeedsWhiteSpaceBefore);
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return std::unexpected(sub_property ? LineFault::SubPropertyWithoutEquals : LineFault::PropertyWithoutEquals);
  const std::string_view key = text::trim_blanks(line.substr(0, equals));
  if (key.empty())
    return std::unexpected(sub_property ? LineFault::SubPropertyWithoutName : LineFault::PropertyWithoutName);
  return PropertyLine{key, text::trim_blanks(line.substr(equals + 1))};
}

class FileParser {
 public:
  explicit FileParser(const LoadedProfileFile& file) : path_(file.path.value_or("")) {}

  std::expected<void, LineFault> read_line(std::string_view line) {
    if (text::trim_blanks(line).empty()) return {};
    switch (line.front()) {
      case '#':
      case ';':
        return {};
      case '[':
        return read_header(line);
      case ' ':
      case '\t':
        return read_continuation(line);
      default:
        return read_property(line);
    }
  }

  EnvConfigParseError error(std::size_t line_number, LineFault fault) const {
    return EnvConfigParseError{{line_number, path_}, std::string(message(fault))};
  }

  RawSectionMap take() && { return std::move(sections_); }

 private:
  struct CurrentProperty {
    std::string_view key;
    bool sub_property_parent;
  };

  std::expected<void, LineFault> read_header(std::string_view line) {
    const std::string_view prepared = prepare_line(line, CommentRule::AnywhereStarts);
    if (prepared.size() < 2 || prepared.back() != ']') return std::unexpected(LineFault::HeaderWithoutBracket);
    const std::string_view header = prepared.substr(1, prepared.size() - 2);
    const auto [entry, added] = sections_.index_by_header.try_emplace(header, sections_.sections.size());
    if (added) sections_.sections.push_back(RawSection{header, {}});
    section_ = entry->second;
    property_.reset();
    return {};
  }

  std::expected<void, LineFault> read_continuation(std::string_view line) {
    if (!section_) return std::unexpected(LineFault::OutsideSection);
    if (!property_) return std::unexpected(LineFault::ContinuationWithoutProperty);
    if (property_->sub_property_parent) {
      if (auto sub_property = parse_property_line(line, PropertyKind::SubProperty); !sub_property) {
        return std::unexpected(sub_property.error());
      }
    }
    sections_.sections[*section_].properties.at(property_->key).append_line(text::trim_blanks(line));
    return {};
  }

  std::expected<void, LineFault> read_property(std::string_view line) {
    if (!section_) return std::unexpected(LineFault::OutsideSection);
    auto property = parse_property_line(line, PropertyKind::Property);
    if (!property) return std::unexpected(property.error());
    const std::string_view key = lowered(property->key);
    auto& properties = sections_.sections[*section_].properties;
    properties.insert_or_assign(key, RawValue(property->value));
    property_ = CurrentProperty{key, property->value.empty()};
    return {};
  }

  // The key itself, or a lower-cased copy when it holds an ASCII upper-case letter.
  std::string_view lowered(std::string_view key) {
    if (!text::has_ascii_upper(key)) return key;
    return sections_.lowered_keys.emplace_back(text::ascii_lower(key));
  }

  std::string path_;
  RawSectionMap sections_;
  std::optional<std::size_t> section_;
  std::optional<CurrentProperty> property_;
};

}  // namespace

std::string_view RawValue::view() const {
  return std::visit([](const auto& text) { return std::string_view(text); }, text_);
}

void RawValue::append_line(std::string_view line) {
  if (auto* borrowed = std::get_if<std::string_view>(&text_)) text_ = std::string(*borrowed);
  std::string& owned = std::get<std::string>(text_);
  owned += '\n';
  owned += line;
}

std::expected<RawSectionMap, EnvConfigParseError> parse_profile_file(const LoadedProfileFile& file) {
  FileParser parser(file);
  std::string_view rest = file.contents;
  for (std::size_t line_number = 1; !rest.empty(); ++line_number) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto read = parser.read_line(line); !read) return std::unexpected(parser.error(line_number, read.error()));
  }
  return std::move(parser).take();
}

}  // namespace qiz::runtime::env_config
