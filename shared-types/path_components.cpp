#include "shared-types/path_components.hpp"

namespace kelvo::shared_types {

namespace {

using Kind = PathComponent::Kind;

// Walks `path` one component at a time, remembering where the rest begins.
class ComponentReader {
 public:
  explicit ComponentReader(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      pending_root_ = true;
    } else if (rest_ == "." || rest_.starts_with("./")) {
      pending_current_ = true;
    }
  }

  std::optional<PathComponent> next() {
    if (pending_root_) {
      pending_root_ = false;
      skip_separators();
      return PathComponent{Kind::Root, "/"};
    }
    if (pending_current_) {
      pending_current_ = false;
      rest_.remove_prefix(1);
      skip_separators();
      return PathComponent{Kind::CurrentDir, "."};
    }
    for (;;) {
      skip_separators();
      if (rest_.empty()) return std::nullopt;
      const std::size_t end = std::min(rest_.find('/'), rest_.size());
      const std::string_view text = rest_.substr(0, end);
      rest_.remove_prefix(end);
      if (text == ".") continue;
      return PathComponent{text == ".." ? Kind::ParentDir : Kind::Normal, text};
    }
  }

  // The text still to be read, without leading '/' or "." components.
  std::string_view rest() {
    for (;;) {
      skip_separators();
      if (rest_ == "." || rest_.starts_with("./")) {
        rest_.remove_prefix(1);
        continue;
      }
      return rest_;
    }
  }

 private:
  void skip_separators() {
    while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
  }

  std::string_view rest_;
  bool pending_root_ = false;
  bool pending_current_ = false;
};

}  // namespace

std::vector<PathComponent> path_components(std::string_view path) {
  std::vector<PathComponent> components;
  ComponentReader reader(path);
  while (auto component = reader.next()) components.push_back(*component);
  return components;
}

std::optional<std::string_view> strip_path_prefix(std::string_view path, std::string_view prefix) {
  ComponentReader in_path(path);
  ComponentReader in_prefix(prefix);
  while (auto wanted = in_prefix.next()) {
    if (in_path.next() != wanted) return std::nullopt;
  }
  return in_path.rest();
}

std::string normalized_path(std::string_view path) {
  std::string text;
  for (const auto& component : path_components(path)) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += component.text;
  }
  return text;
}

std::string join_path(std::string_view base, std::string_view rest) {
  std::string joined(base);
  if (rest.empty()) return joined;
  if (!joined.empty() && !joined.ends_with('/')) joined += '/';
  joined += rest;
  return joined;
}

bool has_parent_dir_component(std::string_view path) {
  ComponentReader reader(path);
  while (auto component = reader.next()) {
    if (component->kind == Kind::ParentDir) return true;
  }
  return false;
}

}  // namespace kelvo::shared_types
