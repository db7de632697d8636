#include "sdk/qiz-forgix-http/query_writer.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace qiz::forgix::http {
namespace {

struct WriterCase {
  std::string_view uri;
  std::vector<std::pair<std::string_view, std::string_view>> parameters;
  std::string_view expected;
};

TEST(ForgixQueryWriter, AppendsParameters) {
  const WriterCase cases[] = {
      {"http://example.com/path", {{"a", "1"}, {"b", "2"}}, "http://example.com/path?a=1&b=2"},
      {"http://example.com/path?", {{"a", "1"}}, "http://example.com/path?a=1"},
      {"http://example.com/path?x=0", {{"a", "1"}}, "http://example.com/path?x=0&a=1"},
      {"http://example.com", {{"a", "1"}}, "http://example.com/?a=1"},
      {"/latest/api/token", {{"k", "a%2Fb%20c"}}, "/latest/api/token?k=a%2Fb%20c"},
      {"//example.com:443", {{"a", "1"}}, "//example.com:443?a=1"},
      {"http://example.com//double", {{"a", "1"}}, "http://example.com//double?a=1"},
      {"http://example.com/path#part", {{"a", "1"}}, "http://example.com/path?a=1#part"},
  };
  for (const auto& c : cases) {
    auto writer = QueryWriter::new_from_string(c.uri);
    ASSERT_TRUE(writer) << c.uri;
    for (const auto& [key, value] : c.parameters) writer->insert(key, value);
    EXPECT_EQ(std::move(*writer).build_uri().buffer(), c.expected) << c.uri;
  }
}

TEST(ForgixQueryWriter, RefusesTextThatIsNotAUri) {
  const std::string_view text = "http://exa mple.com/";
  auto writer = QueryWriter::new_from_string(text);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), boost::urls::parse_uri_reference(text).error());
}

}  // namespace
}  // namespace qiz::forgix::http
