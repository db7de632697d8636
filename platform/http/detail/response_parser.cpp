#include "platform/http/detail/response_parser.hpp"

namespace kelvo::platform::http::detail {

namespace {

// Room for a typical head's fields in one allocation rather than one per growth.
constexpr std::size_t kTypicalFields = 16;

}  // namespace

ResponseParser::ResponseParser() { body_limit(boost::none); }

void ResponseParser::on_response_impl(int code, string_view, int, error_code&) {
  status_ = static_cast<unsigned>(code);
  headers_.reserve(kTypicalFields);
}

void ResponseParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) {
  headers_.push_back(Header{std::string(name), std::string(value)});
}

std::size_t ResponseParser::on_body_impl(string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace kelvo::platform::http::detail
