/*
 * Checks which proxy a ProxyMatcher picks for a destination, whether it is built from environment
 * variables or from slots given directly. Each test builds a matcher, lets it judge a parsed URL
 * and compares the proxy it returns, and for credentials the Basic value as well. The variables
 * come from a map, so the cases neither see nor change the environment of the test process. A last
 * test captures the log to see how an unusable setting is reported.
 */
#include "platform/http/proxy_matcher.hpp"

#include <map>
#include <ostream>
#include <string>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::platform::http_test {
namespace {

using http::proxy_url_with_credentials;

using Variables = std::map<std::string, std::string, std::less<>>;

// A variable missing from the map is reported as nullopt, which keeps "unset" apart from "set to
// an empty string".
http::ProxyMatcher from_variables(const Variables& variables) {
  return http::ProxyMatcher::from_environment(
      [&](std::string_view name) -> std::optional<std::string> {
        // The map's transparent comparator lets it be searched by string_view without building a
        // string.
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
      },
      {});
}

// "" when the destination is reached directly.
std::string proxy_for(const http::ProxyMatcher& matcher, std::string_view destination) {
  // value() throws for a destination that does not parse, so a mistyped case fails instead of
  // passing as a direct one.
  const auto interception = matcher.intercept(boost::urls::parse_uri(destination).value());
  return interception ? std::string(interception->proxy.buffer()) : "";
}

struct InterceptCase {
  std::string name;
  Variables environment;
  std::string destination;
  std::string proxy;
};

std::ostream& operator<<(std::ostream& out, const InterceptCase& c) { return out << c.name; }

class ProxyMatcher : public ::testing::TestWithParam<InterceptCase> {};

TEST_P(ProxyMatcher, InterceptsByEnvironment) {
  const InterceptCase& c = GetParam();
  EXPECT_EQ(proxy_for(from_variables(c.environment), c.destination), c.proxy);
}

// Two different proxies, so the result tells which slot was used. As both schemes have one, a
// direct result in the cases below comes from the destination and not from a missing setting.
const Variables kBoth = {{"HTTP_PROXY", "http://p1:3128"}, {"HTTPS_PROXY", "http://p2:3128"}};

INSTANTIATE_TEST_SUITE_P(
    , ProxyMatcher,
    ::testing::Values(
        InterceptCase{"http_slot", kBoth, "http://example.com/x", "http://p1:3128"},
        InterceptCase{"https_slot", kBoth, "https://example.com/x", "http://p2:3128"},
        InterceptCase{"all_slot_when_scheme_slot_empty", {{"ALL_PROXY", "http://pa:1"}}, "https://h/", "http://pa:1"},
        InterceptCase{"upper_case_first",
                      {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
                      "http://h/",
                      "http://up:1"},
        InterceptCase{"lower_case_when_upper_unset", {{"https_proxy", "http://low:1"}}, "https://h/", "http://low:1"},
        InterceptCase{"host_port_is_http_proxy", {{"HTTP_PROXY", "proxy:3128"}}, "http://h/", "http://proxy:3128"},
        InterceptCase{
            "cgi_ignores_HTTP_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}}, "http://h/", ""},
        InterceptCase{"not_a_url_ignored", {{"HTTP_PROXY", "http://"}}, "http://h/", ""},
        InterceptCase{"loopback_v4", kBoth, "http://127.0.0.2:8080/", ""},
        InterceptCase{"loopback_v6", kBoth, "http://[::1]/", ""},
        InterceptCase{"v4_mapped_loopback", kBoth, "http://[::ffff:127.0.0.1]/", ""},
        InterceptCase{"link_local_v4", kBoth, "http://169.254.10.1/", ""},
        InterceptCase{"metadata_v4", kBoth, "http://169.254.169.254/latest/api/token", ""},
        InterceptCase{"metadata_v6", kBoth, "http://[fd00:169:254::254]/latest/api/token", ""},
        InterceptCase{"link_local_v6", kBoth, "https://[fe80::1]/", ""},
        InterceptCase{"localhost", kBoth, "http://localhost:8080/latest/api/token", ""},
        InterceptCase{"localhost_any_case_trailing_dot", kBoth, "http://LocalHost.:8080/", ""},
        InterceptCase{"under_localhost", kBoth, "https://metadata.localhost/", ""},
        InterceptCase{"localhost_as_a_label_only", kBoth, "http://localhost.example.com/", "http://p1:3128"},
        InterceptCase{"other_unique_local_v6", kBoth, "http://[fd00:169:254::253]/", "http://p1:3128"},
        InterceptCase{"no_proxy_domain_and_subdomain",
                      {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "x, .example.com"}},
                      "http://api.example.com/",
                      ""},
        InterceptCase{"no_proxy_suffix_needs_a_dot",
                      {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}},
                      "http://notexample.com/",
                      "http://p:1"},
        InterceptCase{
            "no_proxy_block", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
        InterceptCase{"no_proxy_star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://h/", ""},
        InterceptCase{"malformed_no_proxy_matches_nothing",
                      {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/99,a b,10.0.0.1/x,*.*"}},
                      "http://10.0.0.1/",
                      "http://p:1"}),
    [](const auto& info) { return info.param.name; });

struct CredentialsCase {
  std::string name;
  // May carry its own userinfo, which then takes precedence over user and password.
  std::string proxy_url;
  std::string user;
  std::string password;
  // The proxy URL expected from the matcher, with the userinfo taken out.
  std::string proxy;
  std::string basic;  // the user:password the Basic value carries
};

std::ostream& operator<<(std::ostream& out, const CredentialsCase& c) { return out << c.name; }

class ProxyMatcherCredentials : public ::testing::TestWithParam<CredentialsCase> {};

TEST_P(ProxyMatcherCredentials, KeepTheHostAndGiveTheBasicValue) {
  const CredentialsCase& c = GetParam();
  // The credentials travel inside the slot's URL, so this covers both halves: writing them into
  // the URL and the matcher's reading them back. The destination is plain http, so the http slot
  // alone is enough.
  const auto matcher = http::ProxyMatcher::from_slots(
      {.http = proxy_url_with_credentials(c.proxy_url, c.user, c.password), .https = "", .all = "", .no_proxy = ""},
      {});
  const auto interception = matcher.intercept(boost::urls::parse_uri("http://origin.test/").value());
  ASSERT_TRUE(interception);
  EXPECT_EQ(interception->proxy.buffer(), c.proxy);
  EXPECT_EQ(interception->basic_authorization, "Basic " + shared_types::encode_base64(c.basic));
}

// In reserved_bytes, the @ of u@x and the : and / of p:w/1 have meaning in a URL, yet must come
// back unchanged as u@x:p:w/1. In userinfo_in_url_wins, a%40b:c is decoded to a@b:c and the
// separate u and p are not used.
INSTANTIATE_TEST_SUITE_P(, ProxyMatcherCredentials,
                         ::testing::Values(CredentialsCase{"reserved_bytes", "http://proxy:3128", "u@x", "p:w/1",
                                                           "http://proxy:3128", "u@x:p:w/1"},
                                           CredentialsCase{"userinfo_in_url_wins", "http://a%40b:c@proxy:3128", "u",
                                                           "p", "http://proxy:3128", "a@b:c"}),
                         [](const auto& info) { return info.param.name; });

TEST(ProxyMatcherWarning, NotAUrlIsDroppedWithoutShowingItInTheCallersSpan) {
  // Has to exist before the matcher is built, since the setting is judged and logged during
  // from_slots.
  platform::testing::LogCapture capture("info");
  const platform::log::Span caller(platform::log::Level::Info, "test", "caller");
  // The setting has userinfo but no host, so it cannot serve as a proxy.
  const auto matcher =
      http::ProxyMatcher::from_slots({.http = "http://user:secret@", .https = "", .all = "", .no_proxy = ""}, caller);
  EXPECT_EQ(proxy_for(matcher, "http://h/"), "");
  // Fatal, as the checks below read the first line. It also shows that intercept adds no second
  // line.
  ASSERT_EQ(capture.lines().size(), 1U);
  EXPECT_NE(capture.lines()[0].message.find("HTTP proxy setting"), std::string::npos);
  // The line belongs to the span passed to from_slots, so a reader of the log can tell whose
  // setting was dropped.
  EXPECT_EQ(capture.lines()[0].span_names(), std::vector<std::string>{"caller"});
  EXPECT_FALSE(capture.contains("secret"));
}

}  // namespace
}  // namespace kelvo::platform::http_test
