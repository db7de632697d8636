#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "fakes/scripted_http/fault.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::fakes::registry_front {

// `request` sent on a fresh connection to `upstream` without its
// Authorization, and the upstream's answer; 502 when it cannot be had.
platform::Awaitable<scripted_http::Response> forward(scripted_http::Request request,
                                                     boost::asio::ip::tcp::endpoint upstream);

}  // namespace kelvo::fakes::registry_front
