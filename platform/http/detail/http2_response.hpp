#pragma once

#include <memory>
#include <string>

#include <boost/url/url.hpp>

#include "platform/http/detail/http2_connection.hpp"
#include "platform/http/detail/response_source.hpp"
#include "platform/http/failure.hpp"

namespace kelvo::platform::http::detail {

// A response on an HTTP/2 stream. It keeps its connection open until it is
// dropped; dropping it before the end resets its stream only.
class Http2Response final : public ResponseSource {
 public:
  Http2Response(std::shared_ptr<Http2Connection> connection, std::unique_ptr<Http2Exchange> exchange, StepWatch& watch,
                std::string method, const boost::urls::url& url);

  // Waits for the final head; a failure carries its kind.
  Awaitable<std::expected<void, Failure>> read_head();

  // ResponseSource
  unsigned status() const override { return exchange_->status(); }
  const std::vector<Header>& headers() const override { return exchange_->headers(); }
  Awaitable<Result<std::optional<std::string>>> next_frame() override;

 private:
  std::shared_ptr<Http2Connection> connection_;
  std::unique_ptr<Http2Exchange> exchange_;
  std::optional<Error> failure_;
};

}  // namespace kelvo::platform::http::detail
