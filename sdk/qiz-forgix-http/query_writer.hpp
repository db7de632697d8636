#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace qiz::forgix::http {

// Appends query parameters to a URI. Keys and values are written as given:
// the caller percent-encodes them first.
class QueryWriter {
 public:
  explicit QueryWriter(boost::urls::url_view base_uri);

  // The text as a URI reference, or the parser's error.
  static std::expected<QueryWriter, boost::system::error_code> new_from_string(std::string_view text);

  void insert(std::string_view key, std::string_view value);

  // The base URI with the extended path and query.
  boost::urls::url build_uri() &&;

 private:
  boost::urls::url base_uri_;
  std::string new_path_and_query_;
  std::optional<char> prefix_;
};

}  // namespace qiz::forgix::http
