#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/asio.hpp"
#include "platform/http/response.hpp"
#include "sdk/qiz-forgix-types/body_stream.hpp"

namespace qiz::forgix::http_client {

// A response body read from its connection as the SDK polls it: a poll
// takes what is already here, and one with nothing ready starts one frame
// read on `executor` and wakes the poller when it ends. Dropping the stream cancels a read in progress.
std::unique_ptr<types::BodyStream> response_body_stream(kelvo::platform::http::Response response,
                                                        boost::asio::any_io_executor executor);

}  // namespace qiz::forgix::http_client
