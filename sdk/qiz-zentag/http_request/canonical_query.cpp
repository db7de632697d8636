#include "sdk/qiz-zentag/http_request/canonical_query.hpp"

#include <algorithm>

#include <boost/url/encoding_opts.hpp>

#include "sdk/qiz-zentag/http_request/percent_encoding.hpp"
#include "shared-types/unicode.hpp"

namespace qiz::zentag::http_request {

std::vector<QueryPair> decode_form_query(const boost::urls::url& uri) {
  std::vector<QueryPair> pairs;
  // An empty query has no pairs; Boost.URL 1.81 also reads past its end when
  // a fragment follows ("?#x").
  if (uri.encoded_query().empty()) return pairs;
  const boost::urls::encoding_opts form(/*space_as_plus=*/true);
  const boost::urls::url_view_base& view = uri;
  for (const boost::urls::param& field : view.params(form)) {
    if (field.key.empty() && !field.has_value) continue;
    pairs.emplace_back(kelvo::shared_types::lossy_utf8(field.key), kelvo::shared_types::lossy_utf8(field.value));
  }
  return pairs;
}

std::optional<std::string> canonical_query(std::vector<QueryPair> pairs) {
  if (pairs.empty()) return std::nullopt;
  for (auto& [name, value] : pairs) {
    name = kelvo::shared_types::percent_encode(name, kQuerySet);
    value = kelvo::shared_types::percent_encode(value, kQuerySet);
  }
  std::ranges::sort(pairs);
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (!text.empty()) text += '&';
    text += name;
    text += '=';
    text += value;
  }
  return text;
}

}  // namespace qiz::zentag::http_request
