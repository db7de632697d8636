/*
 * Collects what Beast's parser reports: status, fields and body bytes gather in members as the
 * callbacks run, for the caller to look at or take out between reads.
 */
#include "platform/http/detail/response_parser.hpp"

namespace kelvo::platform::http::detail {

namespace {

// Room for a typical head's field text, in one allocation rather than one per growth.
constexpr std::size_t kTypicalFieldText = 512;

}  // namespace

// Without this, Beast's default limit would fail a large body.
ResponseParser::ResponseParser() { body_limit(boost::none); }

void ResponseParser::on_response_impl(int code, string_view, int, error_code&) {
  status_ = static_cast<unsigned>(code);
  head_.text.reserve(kTypicalFieldText);
}

void ResponseParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) {
  head_.add({name.data(), name.size()}, {value.data(), value.size()});
}

const std::vector<Header>& ResponseParser::headers() const {
  // The list is built once and not refreshed by later fields, so it is complete only if first
  // asked for after the whole head is in.
  if (!headers_) {
    headers_.emplace();
    headers_->reserve(head_.fields.size());
    for (const auto& field : head_.fields) {
      headers_->push_back(Header{std::string(head_.name(field)), std::string(head_.value(field))});
    }
  }
  return *headers_;
}

std::optional<std::string_view> ResponseParser::header(std::string_view name) const {
  for (const auto& field : head_.fields) {
    if (same_header_name(head_.name(field), name)) return head_.value(field);
  }
  return std::nullopt;
}

ResponseHead ResponseParser::take_head() {
  // The cached list goes too, or headers() would still show the fields just moved out.
  headers_.reset();
  return std::exchange(head_, {});
}

std::size_t ResponseParser::on_body_impl(string_view body, error_code&) {
  body_.append(body.data(), body.size());
  // Tells the parser that the whole piece was consumed.
  return body.size();
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace kelvo::platform::http::detail
