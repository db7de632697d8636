#pragma once

#include <cstdint>
#include <string>

#include "sdk/qiz-forgix-types/store_value.hpp"

namespace qiz::runtime::user_agent {

// Features a client framework on top of the SDK used in this operation, by
// number; the user agent reports them as business metrics.
struct FrameworkFeature {
  static constexpr forgix::types::StoreMode forgix_store_mode = forgix::types::StoreMode::Append;
  std::uint8_t value;
  friend std::string debug_text(FrameworkFeature feature) { return "FrameworkFeature(" + std::to_string(feature.value) + ")"; }
};

// Features of the SDK itself that this operation used, by number.
struct SdkFeature {
  static constexpr forgix::types::StoreMode forgix_store_mode = forgix::types::StoreMode::Append;
  std::uint8_t value;
  friend std::string debug_text(SdkFeature feature) { return "SdkFeature(" + std::to_string(feature.value) + ")"; }
};

}  // namespace qiz::runtime::user_agent
