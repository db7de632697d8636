#pragma once

#include <map>
#include <string>
#include <variant>

#include "registry/image_reference.hpp"

namespace kelvo::registry::testing {

// A reference parser that answers from a table: each known text parses to
// its row or fails with its message; any other text is an invalid format.
class TableParser final : public ReferenceParser {
 public:
  using Row = std::variant<ImageReference, std::string>;

  explicit TableParser(std::map<std::string, Row> rows) : rows_(std::move(rows)) {}

  std::expected<ImageReference, ReferenceParseError> parse(std::string_view text) const override {
    const auto row = rows_.find(std::string(text));
    if (row == rows_.end()) return std::unexpected(ReferenceParseError{"invalid reference format"});
    if (const auto* message = std::get_if<std::string>(&row->second)) {
      return std::unexpected(ReferenceParseError{*message});
    }
    return std::get<ImageReference>(row->second);
  }

 private:
  std::map<std::string, Row> rows_;
};

}  // namespace kelvo::registry::testing
