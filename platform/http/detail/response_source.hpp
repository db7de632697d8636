#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/http/detail/timing.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kelvo::platform::http::detail {

// A response whose head has arrived, whichever protocol carries it.
class ResponseSource {
 public:
  // `watch` and `url` are the exchange's and its request's: they must last
  // until the exchange hands the response out (detach).
  ResponseSource(StepWatch& watch, std::string method, const boost::urls::url& url)
      : watch(&watch), method(std::move(method)), url_(&url) {}
  virtual ~ResponseSource() = default;

  virtual unsigned status() const = 0;
  virtual const std::vector<Header>& headers() const = 0;
  virtual std::optional<std::string_view> header(std::string_view name) const { return find_header(headers(), name); }
  // The fields moved out as one text.
  virtual ResponseHead take_head();
  // The next piece of the body, none at its end.
  virtual Awaitable<Result<std::optional<std::string>>> next_frame() = 0;
  // The same when it needs no wait; none otherwise.
  virtual std::optional<Result<std::optional<std::string>>> ready_frame() { return std::nullopt; }

  // "<method> <url>", the context of its errors, made only for one.
  std::string where() const { return fmt::format("{} {}", method, url_->buffer()); }

  // Once the exchange hands the response out, the response takes over the
  // request's URL and goes on with a watch of its own, a copy of the
  // exchange's: neither is allocated, nor the URL copied, per attempt.
  void detach(boost::urls::url&& url) {
    kept_url_ = std::move(url);
    url_ = &*kept_url_;
    kept_watch_.emplace(*watch);
    watch = &*kept_watch_;
  }
  // As text, made on the first ask: most callers never ask.
  const std::string& url_text() const {
    if (!url_text_) url_text_.emplace(url_->buffer());
    return *url_text_;
  }

  StepWatch* watch;  // the exchange's until detach, then the response's own
  std::string method;
  std::optional<std::uint64_t> exact_length;

 private:
  const boost::urls::url* url_;
  std::optional<boost::urls::url> kept_url_;
  std::optional<StepWatch> kept_watch_;
  mutable std::optional<std::string> url_text_;
};

}  // namespace kelvo::platform::http::detail
