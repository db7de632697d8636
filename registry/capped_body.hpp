#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/http/response.hpp"
#include "registry/registry_error.hpp"

namespace kelvo::registry {

// A body read whole (a drained 401, an error body, a token answer, a
// document) must arrive within this, however slowly it trickles in.
inline constexpr std::chrono::minutes kCappedReadDeadline{5};

// The whole body of `response`, at most `cap` bytes: BodyTooLarge (the cap
// and the URL that answered) for a longer one, before reading when its
// length is announced; Http when the read fails or outlasts kCappedReadDeadline.
platform::Awaitable<std::expected<std::string, RegistryError>> read_body_capped(platform::http::Response& response,
                                                                                std::uint64_t cap);

// The Status error for a response outside 200 to 299 to a request for
// `url`: its body cut to kStatusBodyCut bytes with control characters
// escaped, or the cap message when the body is over kErrorBodyCap.
platform::Awaitable<RegistryError> status_error(platform::http::Response& response, std::string_view url);

}  // namespace kelvo::registry
