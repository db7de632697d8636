#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fakes/vm_monitor/script.hpp"

namespace kelvo::fakes::vm_monitor {

// What a configuration request makes the monitor do besides answering:
// "PUT /vsock" starts the vsock relay on the body's uds_path, "PUT /metrics"
// opens the body's metrics_path and writes the scripted metrics into it.
// Returns the fault message of a request that cannot be carried out.
std::optional<std::string> apply_configuration(
    const boost::asio::any_io_executor& executor,
    const boost::beast::http::request<boost::beast::http::string_body>& request, const Script& script);

}  // namespace kelvo::fakes::vm_monitor
