/*
 * Reads annotations out of a config.json text in two ways. The lookup of one key is lenient and
 * turns every problem into an empty result, while the form that returns the whole map reports what
 * is wrong with the document.
 */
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

// An empty optional means there is no annotations member; an empty object gives an empty map
// instead.
platform::Result<std::optional<std::map<std::string, std::string>>> read_annotations(std::string_view config_json) {
  int annotations_members = 0;
  const auto count_members = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Counted during the parse because the finished object keeps one member per name. Depth 1 is
    // the top-level object, so in {"annotations":{"annotations":"x"}} only the outer key counts.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "annotations") ++annotations_members;
    return true;
  };
  const auto document = nlohmann::json::parse(config_json, count_members, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(platform::Error("config.json is not valid JSON"));
  if (!document.is_object()) return std::unexpected(platform::Error("config.json is not a JSON object"));
  if (annotations_members > 1) return std::unexpected(platform::Error("duplicate field `annotations`"));
  const auto annotations = document.find("annotations");
  if (annotations == document.end()) return std::nullopt;
  if (!annotations->is_object()) return std::unexpected(platform::Error("annotations is not an object"));
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : annotations->items()) {
    // One value that is not text fails the whole call.
    if (!value.is_string()) return std::unexpected(platform::Error("annotation " + key + " is not a string"));
    values.emplace(key, value.get<std::string>());
  }
  return values;
}

}  // namespace kelvo::shim
