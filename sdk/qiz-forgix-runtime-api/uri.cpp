#include "sdk/qiz-forgix-runtime-api/uri.hpp"

#include <boost/url/parse.hpp>

namespace qiz::forgix::runtime_api {

Uri Uri::from_http_uri(boost::urls::url parsed) {
  std::string text(parsed.buffer());
  return Uri(std::move(parsed), std::move(text));
}

std::expected<Uri, HttpError> Uri::parse(std::string_view text) {
  const auto invalid = std::unexpected(HttpError(HttpError::Kind::InvalidUri));
  if (text.find("://") != std::string_view::npos) {
    auto absolute = boost::urls::parse_uri(text);
    if (!absolute) return invalid;
    return Uri(boost::urls::url(*absolute), std::string(text));
  }
  if (text.starts_with('/')) {
    auto origin = boost::urls::parse_origin_form(text);
    if (!origin) return invalid;
    return Uri(boost::urls::url(*origin), std::string(text));
  }
  auto authority = boost::urls::parse_authority(text);
  if (text.empty() || !authority) return invalid;
  boost::urls::url parsed;
  parsed.set_encoded_authority(authority->buffer());
  return Uri(std::move(parsed), std::string(text));
}

std::string Uri::path_and_query() const {
  if (!parsed_.has_scheme() && parsed_.has_authority()) return {};
  std::string out(parsed_.encoded_path());
  if (out.empty()) out = "/";
  if (parsed_.has_query()) out += "?" + std::string(parsed_.encoded_query());
  return out;
}

}  // namespace qiz::forgix::runtime_api
