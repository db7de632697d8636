#pragma once

#include <cstddef>
#include <string_view>

#include "echo.pb.h"
#include "platform/ttrpc/service.hpp"

namespace kelvo::bench {

inline constexpr std::string_view kEchoService = "kelvo.bench.Echo";
inline constexpr std::string_view kEchoMethod = "Echo";

// Answers each EchoMessage with itself, parsed and encoded again, as the Go peer does.
platform::ttrpc::Service echo_service();

EchoMessage echo_message(std::size_t payload_size);

}  // namespace kelvo::bench
