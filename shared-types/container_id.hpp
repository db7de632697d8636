#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error/error.hpp"

namespace kelvo::shared_types {

// A container id that passed validate_no_whitespace and then
// validate_id_chars, both under "container_id".
class ContainerId {
 public:
  static platform::Result<ContainerId> parse(std::string text);

  const std::string& text() const { return id_; }

  friend bool operator==(const ContainerId&, const ContainerId&) = default;

 private:
  explicit ContainerId(std::string id) : id_(std::move(id)) {}

  std::string id_;
};

}  // namespace kelvo::shared_types

template <>
struct fmt::formatter<kelvo::shared_types::ContainerId> : fmt::formatter<std::string_view> {
  auto format(const kelvo::shared_types::ContainerId& id, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};
