#include "sdk/qiz-runtime/env_config/normalize.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/logger.hpp"
#include "sdk/qiz-runtime/env_config/text.hpp"

namespace qiz::runtime::env_config {
namespace {

namespace log = kelvo::platform::log;

constexpr std::string_view kNormalizeLogTarget = "qiz_runtime::env_config::normalize";

template <class... Args>
void warn(const log::Span& span, fmt::format_string<Args...> format, Args&&... args) {
  log::log_in(span, log::Level::Warn, kNormalizeLogTarget, {}, format, std::forward<Args>(args)...);
}

struct SectionHeader {
  std::optional<std::string_view> prefix;
  std::string_view suffix;
  const RawSection* section;

  bool is(std::optional<std::string_view> wanted_prefix, std::string_view wanted_suffix) const {
    return prefix == wanted_prefix && suffix == wanted_suffix;
  }
};

SectionHeader split_header(const RawSection& section) {
  const std::string_view header = text::trim_blanks(section.header);
  const std::size_t split = header.find_first_of(" \t");
  if (split == std::string_view::npos) return {std::nullopt, header, &section};
  return {text::trim_unicode_white_space(header.substr(0, split)),
          text::trim_unicode_white_space(header.substr(split + 1)), &section};
}

bool is_valid_config_header(const SectionHeader& header, const log::Span& span) {
  if (header.prefix) {
    if (text::is_identifier(header.suffix)) return true;
    warn(span, "section [{} {}] ignored; `{}` is not a valid identifier", *header.prefix, header.suffix, header.suffix);
    return false;
  }
  if (header.suffix == "default") return true;
  warn(span,
       "profile [{}] ignored; sections in the QIZ config file (other than [default]) must have a prefix i.e. "
       "[profile my-profile]",
       header.suffix);
  return false;
}

bool is_valid_credentials_header(const SectionHeader& header, const log::Span& span) {
  if (header.prefix == "profile") {
    warn(span, "profile `{}` ignored because credential profiles must NOT begin with `profile`", header.suffix);
    return false;
  }
  if (header.prefix) {
    warn(span, "section [{} {}] ignored; config must be in the QIZ config file rather than the credentials file",
         *header.prefix, header.suffix);
    return false;
  }
  if (text::is_identifier(header.suffix)) return true;
  warn(span, "profile [{}] ignored because `{}` is not a valid identifier", header.suffix, header.suffix);
  return false;
}

// The file's valid sections, in the order of their first header line.
std::vector<SectionHeader> valid_headers(const RawSectionMap& file, ProfileFileKind kind, const log::Span& span) {
  std::vector<SectionHeader> headers;
  for (const RawSection& section : file.sections) {
    const SectionHeader header = split_header(section);
    const bool valid = kind == ProfileFileKind::Config ? is_valid_config_header(header, span)
                                                       : is_valid_credentials_header(header, span);
    if (valid) headers.push_back(header);
  }
  return headers;
}

void merge_properties(ConfigSection& into, const RawSection& section, const log::Span& span) {
  for (const auto& [key, value] : section.properties) {
    if (!text::is_identifier(key)) {
      log::log_in(span, log::Level::Warn, kNormalizeLogTarget, {{"profile", into.name()}, {"key", std::string(key)}},
                  "key ignored because `{}` was not a valid identifier", key);
      continue;
    }
    into.insert(key, ConfigProperty{std::string(key), std::string(value.view())});
  }
}

template <class Section>
Section& section_named(std::unordered_map<std::string, Section>& sections, std::string_view name) {
  return sections.try_emplace(std::string(name), std::string(name)).first->second;
}

void merge_sub_properties(SubPropertyMap& into, const SectionHeader& header, const log::Span& span) {
  for (const auto& [name, value] : header.section->properties) {
    if (!text::is_identifier(name)) {
      warn(span, "`[{} {}].{}` ignored because `{}` was not a valid identifier", *header.prefix, header.suffix, name,
           name);
      continue;
    }
    std::string_view rest = value.view();
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (piece.empty()) continue;
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        warn(span, "`{}` ignored because it is not a valid sub-property", piece);
        continue;
      }
      into.insert(SubPropertyKey{std::string(*header.prefix), std::string(header.suffix), std::string(name),
                                 std::string(text::trim_blanks(piece.substr(0, equals)))},
                  std::string(text::trim_blanks(piece.substr(equals + 1))), span);
    }
  }
}

}  // namespace

void merge_file(ConfigSections& into, const RawSectionMap& file, ProfileFileKind kind, const log::Span& span) {
  const std::vector<SectionHeader> headers = valid_headers(file, kind, span);
  const bool has_prefixed_default =
      std::ranges::any_of(headers, [](const SectionHeader& header) { return header.is("profile", "default"); });
  for (const SectionHeader& header : headers) {
    if (has_prefixed_default && header.is(std::nullopt, "default")) {
      warn(span, "profile `[default]` ignored because `[profile default]` was found which takes priority");
    } else if (!header.prefix || header.prefix == "profile") {
      merge_properties(section_named(into.profiles, header.suffix), *header.section, span);
    } else if (header.prefix == "sso-session") {
      merge_properties(section_named(into.sso_sessions, header.suffix), *header.section, span);
    } else {
      merge_sub_properties(into.other_sections, header, span);
    }
  }
}

}  // namespace qiz::runtime::env_config
