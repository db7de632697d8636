#pragma once

#include <string>
#include <utility>

#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::config::provider_config {

// The region a configuration names, as given.
class Region {
 public:
  explicit Region(std::string name) : name_(std::move(name)) {}

  const std::string& as_str() const { return name_; }

  friend bool operator==(const Region&, const Region&) = default;
  friend std::string debug_text(const Region& region) {
    return "Region(" + qiz::forgix::types::quoted_text(region.name_) + ")";
  }

 private:
  std::string name_;
};

}  // namespace qiz::config::provider_config
