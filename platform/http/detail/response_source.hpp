#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
  ResponseSource(std::shared_ptr<StepWatch> watch, std::string method, std::string url)
      : watch(std::move(watch)), method(std::move(method)), url(std::move(url)) {}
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
  std::string where() const { return fmt::format("{} {}", method, url); }

  std::shared_ptr<StepWatch> watch;  // the exchange's, which the body's reads go on with
  std::string method;
  std::string url;
  std::optional<std::uint64_t> exact_length;
};

}  // namespace kelvo::platform::http::detail
