#pragma once

#include <string_view>

namespace kelvo::shim::yrs_certs {

inline constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::yrs_certs";

}  // namespace kelvo::shim::yrs_certs
