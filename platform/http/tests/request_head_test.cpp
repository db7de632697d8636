/*
 * Compares the exact bytes serialize_request writes with the expected head and body, for the
 * origin and absolute forms of the request line.
 */
#include "platform/http/detail/request_head.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::platform::http_test {
namespace {

struct HeadCase {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  bool absolute_form;
  std::string bytes;
};

TEST(HttpRequestHead, WritesTheRequestLineHostAndLength) {
  // Default ports are dropped (https with 443, http with 80) while 8080 stays, the host is put in
  // lower case, and an empty path becomes /. Without a body, PUT still states Content-Length: 0,
  // but GET states no length.
  const std::vector<HeadCase> cases = {
      {"GET", "http://[::1]:8080/a?b=1", std::nullopt, false,
       "GET /a?b=1 HTTP/1.1\r\nHost: [::1]:8080\r\nX-A: 1\r\n\r\n"},
      {"GET", "https://Example.com:443", std::nullopt, false, "GET / HTTP/1.1\r\nHost: example.com\r\nX-A: 1\r\n\r\n"},
      {"POST", "http://example.com:80/p", "hi", true,
       "POST http://example.com/p HTTP/1.1\r\nHost: example.com\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi"},
      {"PUT", "http://[fd00::1]/", std::nullopt, true,
       "PUT http://[fd00::1]/ HTTP/1.1\r\nHost: [fd00::1]\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    http::Request request(c.method, c.url);
    request.headers.push_back({"X-A", "1"});
    request.body = c.body;
    const auto target = http::parse_target(c.url);
    ASSERT_TRUE(target) << c.url;
    // Starts with old content because the buffer is reused between requests: the serializer must
    // replace it, not append to it.
    std::string out = "left from the last request";
    ASSERT_TRUE(http::detail::serialize_request(request, *target, {}, c.absolute_form, out)) << c.url;
    EXPECT_EQ(out, c.bytes) << c.url;
  }
}

}  // namespace
}  // namespace kelvo::platform::http_test
