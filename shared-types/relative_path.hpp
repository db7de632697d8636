#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

// True when `value` has at least one component and every component is a
// plain name: no leading '/', no leading ".", no "..".
bool is_safe_relative_path(std::string_view value);

// A relative path that stays below whatever root it is joined to; the only
// form in which a path is joined below a trusted root.
class RelativePath {
 public:
  // `name` labels the error: "<name> is not a safe relative path: \"<value>\"".
  static platform::Result<RelativePath> parse(std::string_view name, std::string value);

  // The value exactly as given, not normalised.
  const std::string& path() const { return path_; }
  // Its last component.
  const std::string& file_name() const { return file_name_; }
  // The components before the last one, joined by '/'; empty for a single component.
  std::string parent() const;

  friend bool operator==(const RelativePath&, const RelativePath&) = default;

 private:
  RelativePath(std::string path, std::string file_name) : path_(std::move(path)), file_name_(std::move(file_name)) {}

  std::string path_;
  std::string file_name_;
};

}  // namespace kelvo::shared_types

template <>
struct fmt::formatter<kelvo::shared_types::RelativePath> : fmt::formatter<std::string_view> {
  auto format(const kelvo::shared_types::RelativePath& path, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(path.path(), ctx);
  }
};
