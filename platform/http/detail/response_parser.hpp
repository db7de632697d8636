#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace kelvo::platform::http::detail {

// Beast's response parser keeping the head as plain values and handing each
// piece of the body, chunked or not, to one string. Its head stays bounded
// by Beast's limit; the body is unbounded here, callers cap it.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  ResponseParser();

  unsigned status() const { return status_; }
  // As separate names and values, made on first use.
  const std::vector<Header>& headers() const;
  // The first value of `name` (any case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The fields moved out: none are left after.
  ResponseHead take_head();
  // The body bytes parsed since the last take.
  std::string take_body() { return std::exchange(body_, {}); }
  bool has_body() const { return !body_.empty(); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // basic_parser
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  unsigned status_ = 0;
  // The fields as read, copied once into one text.
  ResponseHead head_;
  mutable std::optional<std::vector<Header>> headers_;
  std::string body_;
};

}  // namespace kelvo::platform::http::detail
