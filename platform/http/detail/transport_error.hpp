#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/error/error.hpp"
#include "platform/error/os_error.hpp"

namespace kelvo::platform::http::detail {

// A socket failure as an error that keeps its errno, so callers can tell the
// operating system's failures from the protocol's. Cancellation ends the
// caller's task as every other wait does, instead of turning into a failure.
inline Error transport_error(std::string_view step, const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  Error error = ec.category() == boost::system::system_category() ? Error::os(ec.value()) : Error(os_error_text(ec));
  return step.empty() ? error : std::move(error).with_context(std::string(step));
}

// A socket read's outcome as Stream::read_some gives it: the peer's end is 0 bytes.
inline Result<std::size_t> read_outcome(const boost::system::error_code& ec, std::size_t n) {
  if (ec == boost::asio::error::eof) return 0;
  if (ec) return std::unexpected(transport_error("read", ec));
  return n;
}

}  // namespace kelvo::platform::http::detail
