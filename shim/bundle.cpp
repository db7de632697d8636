#include "shim/bundle.hpp"

#include <nlohmann/json.hpp>

namespace kelvo::shim {

std::optional<std::string> read_annotations(std::string_view config_json, std::string_view key) {
  const auto document = nlohmann::json::parse(config_json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto annotations = document.find("annotations");
  if (annotations == document.end() || !annotations->is_object()) return std::nullopt;
  const auto value = annotations->find(key);
  if (value == annotations->end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace kelvo::shim
