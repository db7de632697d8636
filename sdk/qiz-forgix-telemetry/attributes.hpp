#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace qiz::forgix::telemetry {

using AttributeValue = std::variant<std::string, std::int64_t>;

// Names to text or integer values, as measurements carry them.
class Attributes {
 public:
  // Replaces the value a name already had.
  Attributes& set(std::string name, AttributeValue value) {
    values_.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }

  const AttributeValue* get(const std::string& name) const {
    auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second;
  }

  std::size_t size() const { return values_.size(); }

 private:
  std::map<std::string, AttributeValue> values_;
};

}  // namespace qiz::forgix::telemetry
