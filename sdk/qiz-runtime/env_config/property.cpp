#include "sdk/qiz-runtime/env_config/property.hpp"

#include <functional>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "sdk/qiz-runtime/env_config/text.hpp"

namespace qiz::runtime::env_config {
namespace {

constexpr std::string_view kPropertyLogTarget = "qiz_runtime::env_config::property";

}  // namespace

std::optional<std::string_view> ConfigSection::get(std::string_view key) const {
  const auto found = properties_.find(text::ascii_lower(key));
  if (found == properties_.end()) return std::nullopt;
  return std::string_view(found->second.value);
}

void ConfigSection::insert(std::string_view key, ConfigProperty property) {
  properties_.insert_or_assign(text::ascii_lower(key), std::move(property));
}

std::string SubPropertyKey::to_string() const {
  std::string text = fmt::format("[{} {}].{}", section_key, section_name, property_name);
  if (sub_property_name) fmt::format_to(std::back_inserter(text), ".{}", *sub_property_name);
  return text;
}

std::size_t SubPropertyKeyHash::operator()(const SubPropertyKey& key) const {
  return std::hash<std::string>{}(key.to_string());
}

void SubPropertyMap::insert(SubPropertyKey key, std::string value, const kelvo::platform::log::Span& span) {
  const auto found = values_.find(key);
  if (found == values_.end()) {
    values_.emplace(std::move(key), std::move(value));
    return;
  }
  kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Trace, kPropertyLogTarget, {},
                               "overwriting {}: was {}, now {}", key.to_string(), found->second, value);
  found->second = std::move(value);
}

std::optional<std::string_view> SubPropertyMap::get(const SubPropertyKey& key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return std::string_view(found->second);
}

}  // namespace qiz::runtime::env_config
