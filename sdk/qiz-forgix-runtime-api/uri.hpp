#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "sdk/qiz-forgix-runtime-api/http_error.hpp"

namespace qiz::forgix::runtime_api {

// A request URI: the parsed form and its text, made once.
class Uri {
 public:
  static Uri from_http_uri(boost::urls::url parsed);
  // The three forms a request target takes (RFC 9110 section 7.1): absolute
  // ("https://host/path"), origin ("/path?query") or authority
  // ("host:port", no scheme); anything else is InvalidUri.
  static std::expected<Uri, HttpError> parse(std::string_view text);
  // An absolute URI with an authority ("https://host/path"), read in place
  // without a copy; nothing for any other text, which parse classifies.
  static std::optional<boost::urls::url_view> absolute_view(std::string_view text);

  const boost::urls::url& parsed() const { return parsed_; }
  // The parsed form handed over whole, for a caller done with the URI.
  boost::urls::url take_parsed() && { return std::move(parsed_); }
  std::string_view as_str() const;
  // Appends the path and query: nothing for a URI with an authority but no
  // scheme, "/" for an empty path.
  void append_path_and_query(std::string& out) const;

 private:
  // Lets parse build a Uri in place in its result: a url's move copies its
  // 200-byte table, and a request's URI is parsed on every call.
  struct Key {
    explicit Key() = default;
  };

 public:
  Uri(Key, boost::urls::url_view parsed, bool authority_form) : parsed_(parsed), authority_form_(authority_form) {}
  Uri(Key, boost::urls::url parsed) : parsed_(std::move(parsed)) {}

 private:
  // The text is the parsed form's own buffer, which writes an authority-form
  // target with a leading "//".
  boost::urls::url parsed_;
  bool authority_form_ = false;
};

}  // namespace qiz::forgix::runtime_api
