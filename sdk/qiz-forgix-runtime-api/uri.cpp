#include "sdk/qiz-forgix-runtime-api/uri.hpp"

#include <boost/url/parse.hpp>

namespace qiz::forgix::runtime_api {

Uri Uri::from_http_uri(boost::urls::url parsed) { return Uri(Key{}, std::move(parsed)); }

std::expected<Uri, HttpError> Uri::parse(std::string_view text) {
  using Parsed = std::expected<Uri, HttpError>;
  const auto invalid = std::unexpected(HttpError(HttpError::Kind::InvalidUri));
  if (text.find("://") != std::string_view::npos) {
    auto absolute = boost::urls::parse_uri(text);
    if (!absolute) return invalid;
    return Parsed(std::in_place, Key{}, *absolute, false);
  }
  if (text.starts_with('/')) {
    auto origin = boost::urls::parse_origin_form(text);
    if (!origin) return invalid;
    return Parsed(std::in_place, Key{}, *origin, false);
  }
  auto authority = boost::urls::parse_authority(text);
  if (text.empty() || !authority) return invalid;
  Parsed parsed(std::in_place, Key{}, boost::urls::url_view(), true);
  parsed->parsed_.set_encoded_authority(authority->buffer());
  return parsed;
}

std::optional<boost::urls::url_view> Uri::absolute_view(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::nullopt;
  auto absolute = boost::urls::parse_uri(text);
  if (!absolute || !absolute->has_authority()) return std::nullopt;
  return *absolute;
}

std::string_view Uri::as_str() const {
  std::string_view text = parsed_.buffer();
  if (authority_form_) text.remove_prefix(2);
  return text;
}

void Uri::append_path_and_query(std::string& out) const {
  if (!parsed_.has_scheme() && parsed_.has_authority()) return;
  const std::string_view path = parsed_.encoded_path();
  out.append(path.empty() ? "/" : path);
  if (parsed_.has_query()) out.append(1, '?').append(parsed_.encoded_query());
}

}  // namespace qiz::forgix::runtime_api
