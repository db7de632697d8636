#pragma once

#include <string_view>

namespace kelvo::platform::ttrpc {

// The server and its connections.
inline constexpr std::string_view kServerLogTarget = "kelvo::platform::ttrpc::server";

}  // namespace kelvo::platform::ttrpc
