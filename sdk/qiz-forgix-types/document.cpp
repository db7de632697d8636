#include "sdk/qiz-forgix-types/document.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {
namespace {

std::string number_text(const json::Number& number) {
  if (auto* pos = std::get_if<json::PosInt>(&number)) return fmt::format("PosInt({})", pos->value);
  if (auto* neg = std::get_if<json::NegInt>(&number)) return fmt::format("NegInt({})", neg->value);
  return fmt::format("Float({})", std::get<json::Float>(number).value);
}

struct DebugVisitor {
  std::string operator()(std::monostate) const { return "Null"; }
  std::string operator()(bool value) const { return value ? "Bool(true)" : "Bool(false)"; }
  std::string operator()(const json::Number& number) const { return "Number(" + number_text(number) + ")"; }
  std::string operator()(const std::string& text) const { return "String(" + quoted_text(text) + ")"; }
  std::string operator()(const Document::Array& items) const {
    std::vector<std::string> parts;
    for (const auto& item : items) parts.push_back(debug_text(item));
    return fmt::format("Array([{}])", fmt::join(parts, ", "));
  }
  std::string operator()(const Document::Object& members) const {
    std::vector<std::string> parts;
    for (const auto& [key, item] : members) parts.push_back(quoted_text(key) + ": " + debug_text(item));
    return fmt::format("Object({{{}}})", fmt::join(parts, ", "));
  }
};

}  // namespace

std::string debug_text(const Document& document) { return std::visit(DebugVisitor{}, document.value); }

}  // namespace qiz::forgix::types
