#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/log/span.hpp"

namespace qiz::runtime::env_config {

struct ConfigProperty {
  std::string key;
  std::string value;  // continuation lines joined by "\n"
};

// A named section of properties, keyed by the ASCII lower-cased key.
class ConfigSection {
 public:
  explicit ConfigSection(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::unordered_map<std::string, ConfigProperty>& properties() const { return properties_; }
  // The value stored under `key` lower-cased, in any ASCII case.
  std::optional<std::string_view> get(std::string_view key) const;
  bool is_empty() const { return properties_.empty(); }
  // Stores under `key` lower-cased, replacing what was there.
  void insert(std::string_view key, ConfigProperty property);

 private:
  std::string name_;
  std::unordered_map<std::string, ConfigProperty> properties_;
};

using ConfigProfile = ConfigSection;
using SsoSessionSection = ConfigSection;

// Names one sub-property: `[plugins p1].svc.url` is (plugins, p1, svc, url).
struct SubPropertyKey {
  std::string section_key;
  std::string section_name;
  std::string property_name;
  std::optional<std::string> sub_property_name;

  bool operator==(const SubPropertyKey&) const = default;
  std::string to_string() const;
};

struct SubPropertyKeyHash {
  std::size_t operator()(const SubPropertyKey& key) const;
};

class SubPropertyMap {
 public:
  // Replaces an earlier value of `key`, with a trace record of both in `span`.
  void insert(SubPropertyKey key, std::string value, const kelvo::platform::log::Span& span);
  std::optional<std::string_view> get(const SubPropertyKey& key) const;
  const std::unordered_map<SubPropertyKey, std::string, SubPropertyKeyHash>& entries() const { return values_; }

 private:
  std::unordered_map<SubPropertyKey, std::string, SubPropertyKeyHash> values_;
};

}  // namespace qiz::runtime::env_config
