#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/origin.hpp"
#include "platform/http/request.hpp"

namespace kelvo::platform::http::detail {

// The headers `request` goes out with: `defaults` the request does not set,
// then its own. A method or header name that is not a token, a header value
// with a control character other than tab, or a header the client sets
// itself is refused, naming the header and never its value.
Result<std::vector<Header>> checked_headers(const Request& request, const std::vector<Header>& defaults);

// The length the request announces: its body's, or 0 for a method that
// carries a body; none otherwise.
std::optional<std::uint64_t> request_content_length(const Request& request);

// The bytes of `request` to `target` into `out`, in place of what it held
// (its room is kept): head, then body (a streamed body follows apart,
// chunked when its length is unknown), with the headers of checked_headers.
// A request to a forward proxy names the whole URL (`absolute_form`).
Result<void> serialize_request(const Request& request, const Target& target, const std::vector<Header>& defaults,
                               bool absolute_form, std::string& out);

}  // namespace kelvo::platform::http::detail
