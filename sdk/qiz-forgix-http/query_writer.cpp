#include "sdk/qiz-forgix-http/query_writer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/parse_path.hpp>
#include <boost/url/parse_query.hpp>

#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::http {

namespace urls = boost::urls;

namespace {

// The URI's path (made absolute) and query as it stores them; nothing for
// an authority without a scheme, which has no path.
std::string path_and_query_of(urls::url_view uri) {
  if (uri.has_authority() && !uri.has_scheme()) return {};
  std::string text(uri.encoded_path());
  if (text.empty() || (text.front() != '/' && text.front() != '*')) text.insert(0, "/");
  if (uri.has_query()) text += "?" + std::string(uri.encoded_query());
  return text;
}

}  // namespace

QueryWriter::QueryWriter(urls::url_view base_uri)
    : base_uri_(base_uri), new_path_and_query_(path_and_query_of(base_uri)) {
  if (!base_uri.has_query()) {
    prefix_ = '?';
  } else if (!base_uri.encoded_query().empty()) {
    prefix_ = '&';
  }
}

std::expected<QueryWriter, boost::system::error_code> QueryWriter::new_from_string(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return std::unexpected(parsed.error());
  return QueryWriter(*parsed);
}

void QueryWriter::insert(std::string_view key, std::string_view value) {
  if (prefix_) new_path_and_query_ += *prefix_;
  prefix_ = '&';
  new_path_and_query_.append(key).append("=").append(value);
}

urls::url QueryWriter::build_uri() && {
  const std::string_view text = new_path_and_query_;
  const auto question = text.find('?');
  const bool path_valid = urls::parse_path(text.substr(0, question)).has_value();
  if (!path_valid || (question != std::string_view::npos && !urls::parse_query(text.substr(question + 1)))) {
    types::fatal("adding query should not invalidate URI");
  }
  // Rebuilt as text: Boost.URL 1.81's path setter writes "/" as "/./".
  const std::string_view base = base_uri_.buffer();
  std::string rebuilt(base.substr(0, static_cast<std::size_t>(base_uri_.encoded_path().data() - base.data())));
  rebuilt += text;
  if (base_uri_.has_fragment()) rebuilt += "#" + std::string(base_uri_.encoded_fragment());
  auto uri = urls::parse_uri_reference(rebuilt);
  if (!uri) types::fatal("a valid URL in should always produce a valid URL out");
  return urls::url(*uri);
}

}  // namespace qiz::forgix::http
