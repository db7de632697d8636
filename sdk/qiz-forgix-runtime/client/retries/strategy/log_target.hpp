#pragma once

#include <string_view>

namespace qiz::forgix::runtime::client::retries::strategy {

inline constexpr std::string_view kStandardRetryTarget = "qiz_forgix_runtime::client::retries::strategy::standard";

}  // namespace qiz::forgix::runtime::client::retries::strategy
