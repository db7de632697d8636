/*
 * Checks apply_endpoint, which rewrites a request's URI and headers in place from a resolved
 * endpoint. `request_to` builds a request with one header already set, and `outcome` applies an
 * endpoint and turns the result, or the whole error chain, into one string to compare. The tests
 * cover how URLs merge, which endpoints are refused and why, how bad headers are reported, and the
 * host prefix taken from the config bag.
 */
#include <algorithm>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_prefix.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/endpoints.hpp"

namespace qiz::forgix::runtime::client::orchestrator {
namespace {

using runtime_api::HttpRequest;
using runtime_api::Uri;

// The target must be one that Uri::parse accepts, as its result is dereferenced unchecked. The
// "old" header is there so that a test can see whether the endpoint's headers replaced it or left
// it alone.
HttpRequest request_to(std::string_view target) {
  HttpRequest request{"GET", *Uri::parse(target), {}};
  EXPECT_TRUE(request.headers.append("x-qiz-shape", std::string("old")));
  return request;
}

// The request's URI and headers afterwards, or the error chain.
std::string outcome(const types::Endpoint& endpoint, HttpRequest& request) {
  types::ConfigBag cfg;
  auto applied = apply_endpoint(endpoint, &request, cfg);
  if (!applied) return "error: " + types::display_error_context(*applied.error());
  return std::string(request.uri.as_str()) + " " + debug_text(request.headers);
}

// The request's path is appended to the endpoint's path with a single slash at the join: "/base/"
// and "/a/b?x=1" give "/base/a/b?x=1". An endpoint without headers leaves "old" in place.
TEST(ForgixApplyEndpoint, MergesPathsAndReplacesHeaders) {
  struct Case {
    std::string_view endpoint_url;
    std::string_view request_target;
    std::string_view result;
  };
  // The request's query is kept, while the endpoint's query and fragment are dropped, so
  // "/base?y=2" with "/a?x=1" gives "/base/a?x=1". Percent escapes such as %41 pass through
  // undecoded. A request in authority form has no path, so it ends at "/base/".
  const Case cases[] = {
      {"http://opms.local", "/latest/api/token", R"(http://opms.local/latest/api/token {"x-qiz-shape": "old"})"},
      {"https://opms.local/base/", "/a/b?x=1", R"(https://opms.local/base/a/b?x=1 {"x-qiz-shape": "old"})"},
      {"https://opms.local/base?y=2", "/a?x=1", R"(https://opms.local/base/a?x=1 {"x-qiz-shape": "old"})"},
      {"https://opms.local", "/", R"(https://opms.local/ {"x-qiz-shape": "old"})"},
      {"https://opms.local?y=2", "/a", R"(https://opms.local/a {"x-qiz-shape": "old"})"},
      {"http://u:p@127.0.0.1:8080/base#part", "/a%20b/?x=%41",
       R"(http://u:p@127.0.0.1:8080/base/a%20b/?x=%41 {"x-qiz-shape": "old"})"},
      {"https://opms.local/base", "opms.local:443", R"(https://opms.local/base/ {"x-qiz-shape": "old"})"},
      {"opms.local:8080", "/a",
       "error: failed to apply endpoint `opms.local:8080` to request `HttpRequest { method: \"GET\", uri: \"/a\", "
       "headers: {\"x-qiz-shape\": \"old\"}, body: SdkBody { inner: Once(Some(b\"\")), retryable: true } }`: "
       "endpoint must contain scheme (ResolveEndpointError { message: \"failed to apply endpoint `opms.local:8080` to "
       "request `HttpRequest { method: \\\"GET\\\", uri: \\\"/a\\\", headers: {\\\"x-qiz-shape\\\": \\\"old\\\"}, "
       "body: SdkBody { inner: Once(Some(b\\\"\\\")), retryable: true } }`\", "
       "source: Some(HttpError { kind: MissingScheme, source: None }) })"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that a warning from one endpoint cannot satisfy the check for
    // the next.
    kelvo::platform::testing::LogCapture logs("warn");
    const auto endpoint = types::EndpointBuilder().url(std::string(c.endpoint_url)).build();
    auto request = request_to(c.request_target);
    EXPECT_EQ(outcome(endpoint, request), c.result) << c.endpoint_url;
    // The parsed form agrees with the text, as a fresh parse of it would.
    const auto& parsed = request.uri.parsed();
    // The URI keeps a parsed form beside its text. Parsing that buffer again and comparing the
    // parts catches offsets left stale by the merge. The refused endpoint goes through the same
    // check with its "/a".
    const auto reparsed = boost::urls::parse_uri_reference(parsed.buffer());
    ASSERT_TRUE(reparsed) << c.endpoint_url;
    // Compares the encoded pieces, so that a change such as %41 becoming A is not hidden by
    // decoding.
    const auto parts = [](boost::urls::url_view url) {
      return fmt::format("{}|{}|{}|{}|{}|{}", std::string_view(url.scheme()), std::string_view(url.encoded_userinfo()),
                         std::string_view(url.encoded_host()), std::string_view(url.port()),
                         std::string_view(url.encoded_path()), std::string_view(url.encoded_query()));
    };
    EXPECT_EQ(parts(parsed), parts(*reparsed)) << c.endpoint_url;
    EXPECT_FALSE(parsed.has_fragment()) << c.endpoint_url;
    const bool warned = std::ranges::any_of(logs.lines(), [](const auto& line) {
      return line.message == "query specified in endpoint will be ignored during endpoint resolution" &&
             line.fields.size() == 1 && line.fields[0].name == "query" && line.fields[0].value == "y=2";
    });
    // The warning must appear for the two endpoints ending in "?y=2" and for none of the others.
    // The request's own query never causes it.
    EXPECT_EQ(warned, c.endpoint_url.ends_with("?y=2")) << c.endpoint_url;
  }

  // The endpoint's values for a name replace the request's value, yet both of its own are kept, in
  // order. The name is matched regardless of case and comes out in lower case.
  const auto with_headers =
      types::EndpointBuilder().url("https://opms.local").header("X-Qiz-Shape", "one").header("X-Qiz-Shape", "two").build();
  auto request = request_to("/");
  EXPECT_EQ(outcome(with_headers, request), R"(https://opms.local/ {"x-qiz-shape": "one", "x-qiz-shape": "two"})");
}

TEST(ForgixApplyEndpoint, EndpointWithoutSchemeOrAuthorityIsRefusedWithWhatItLacks) {
  struct Case {
    std::string_view endpoint_url;
    std::string_view kind;
  };
  const Case cases[] = {
      {"opms.local:8080", "MissingScheme"},
      {"/base", "MissingAuthority"},
      {"x:y://opms.local", "MissingAuthority"},
      {"not a uri", "InvalidUri"},
      {"http://opms local", "InvalidUri"},
      {"http://opms.local/a%zz", "InvalidUri"},
  };
  for (const auto& c : cases) {
    auto request = request_to("/a");
    const std::string result = outcome(types::EndpointBuilder().url(std::string(c.endpoint_url)).build(), request);
    // Only the tail is compared, since the front of the chain repeats the whole request. The
    // doubled braces are fmt's way of writing a literal one.
    EXPECT_TRUE(result.ends_with(fmt::format("source: Some(HttpError {{ kind: {}, source: None }}) }})", c.kind)))
        << c.endpoint_url << ": " << result;
  }
}

TEST(ForgixApplyEndpoint, BadEndpointHeadersAndThePrefix) {
  const auto bad_value = types::EndpointBuilder().url("https://opms.local").header("x-a", "line\nbreak").build();
  // Serves both failing cases below, as only the error text is compared there.
  auto request = request_to("/");
  EXPECT_EQ(outcome(bad_value, request), "error: invalid header value (HttpError { kind: InvalidHeaderValue, source: None })");

  const auto bad_name = types::EndpointBuilder().url("https://opms.local").header("x a", "v").build();
  EXPECT_EQ(outcome(bad_name, request), "error: invalid header name (HttpError { kind: InvalidHeaderName, source: None })");

  types::ConfigBag cfg;
  // The prefix reaches apply_endpoint through the bag, so this case calls it directly: `outcome`
  // makes an empty bag of its own. "eu." brings its own dot, goes in front of the host, and leaves
  // port 8443 as it was.
  cfg.interceptor_state().store_put(runtime_api::EndpointPrefix{"eu."});
  auto prefixed = request_to("/p");
  ASSERT_TRUE(apply_endpoint(types::EndpointBuilder().url("https://opms.local:8443").build(), &prefixed, cfg));
  EXPECT_EQ(prefixed.uri.as_str(), "https://eu.opms.local:8443/p");
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::orchestrator
