/*
 * Splits a path into components to decide whether it may be joined below a root, and builds a
 * RelativePath only from text that passes. `parse` runs the check first and then takes the last
 * component as the file name. `parent` splits the stored text again on each call, so the object
 * keeps just the value as given and its last name.
 */
#include "shared-types/relative_path.hpp"

#include "shared-types/path_components.hpp"
#include "shared-types/quoted.hpp"

namespace kelvo::shared_types {

using platform::Error;

bool is_safe_relative_path(std::string_view value) {
  const auto components = path_components(value);
  if (components.empty()) return false;
  for (const auto& component : components) {
    if (component.kind != PathComponent::Kind::Normal) return false;
  }
  return true;
}

platform::Result<RelativePath> RelativePath::parse(std::string_view name, std::string value) {
  if (!is_safe_relative_path(value)) {
    return std::unexpected(Error(fmt::format("{} is not a safe relative path: {}", name, shared_types::quoted(value))));
  }
  const auto components = path_components(value);
  if (components.empty()) {
    return std::unexpected(Error("logic error: is_safe_relative_path should ensure not empty"));
  }
  if (components.back().kind != PathComponent::Kind::Normal) {
    return std::unexpected(Error("logic error: is_safe_relative_path should ensure only Normal components"));
  }
  // Made before `value` is moved away, as the components were taken from it.
  std::string file_name(components.back().text);
  return RelativePath(std::move(value), std::move(file_name));
}

std::string RelativePath::parent() const {
  const auto components = path_components(path_);
  std::string joined;
  // Writing `i + 1 < size` instead of `i < size - 1` keeps the unsigned bound from wrapping at
  // zero components. For "x//y/./z/" the components are x, y and z, and the loop stops before z
  // with "x/y".
  for (std::size_t i = 0; i + 1 < components.size(); ++i) joined = join_path(joined, components[i].text);
  return joined;
}

}  // namespace kelvo::shared_types
