/*
 * Pins the observable behaviour of endpoint building, environment lookup and error rendering,
 * mostly by comparing exact text. Since whole strings are compared, a change in member order,
 * quoting or punctuation fails here. Cases that end the process or alter its environment run in a
 * child process, so the other tests are unaffected.
 */
#include "sdk/qiz-forgix-types/endpoint.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-types/build_error.hpp"
#include "sdk/qiz-forgix-types/env.hpp"
#include "sdk/qiz-forgix-types/error_metadata.hpp"

namespace qiz::forgix::types {
namespace {

// Adding a header name twice keeps both values in call order instead of replacing the first.
TEST(ForgixEndpoint, BuilderKeepsEveryMemberAndDebugShowsThemInOrder) {
  Endpoint endpoint = EndpointBuilder()
                          .url("https://opms.local")
                          .header("x-a", "1")
                          .header("x-a", "2")
                          .property("flag", Document{true})
                          .auth_scheme({"sigv", {{"region", Document{std::string("eu")}}}})
                          .build();
  EXPECT_EQ(endpoint.headers.at("x-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(debug_text(endpoint),
            R"(Endpoint { url: "https://opms.local", headers: {"x-a": ["1", "2"]}, properties: {"flag": Bool(true)}, )"
            R"(auth_schemes: [AuthSchemeEntry { name: "sigv", properties: {"region": String("eu")} }] })");
  // A build without a URL ends the process rather than returning an error, so it has to be
  // observed from a death test.
  EXPECT_DEATH((void)EndpointBuilder().header("x", "y").build(), "URL was unset");
}

TEST(ForgixEndpoint, InjectedEnvironmentNeverFallsBackToTheProcess) {
  // The lookup of PATH below proves something only if the real process has that variable;
  // otherwise it would be missing either way.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  const Env injected = Env::from_map({{"QIZ_REGION", "eu-west-1"}});
  // The copy, not the original, is queried, which shows that copying keeps the injected variables
  // and the isolation from the process.
  const Env copy = injected;
  EXPECT_EQ(copy.get("QIZ_REGION"), "eu-west-1");
  auto path = copy.get("PATH");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().to_string(), "environment variable not found");
  EXPECT_FALSE(Env::from_map({}).get(""));
  EXPECT_TRUE(Env::real().get("PATH"));
}

// The byte 0xFF never occurs in valid UTF-8. The child reports through its exit code: 3 when the
// lookup failed with the expected kind, 4 for anything else.
TEST(ForgixEndpoint, ProcessVariableThatIsNotUtf8IsNotValidUnicode) {
  // In a child process, so this process's environment stays as it was.
  EXPECT_EXIT(
      {
        ::setenv("QIZ_FORGIX_NOT_UTF8", "a\xFF", 1);
        auto value = Env::real().get("QIZ_FORGIX_NOT_UTF8");
        std::exit(!value && value.error().kind() == VarError::Kind::NotUnicode ? 3 : 4);
      },
      testing::ExitedWithCode(3), "");
}

// Unset members are left out of the rendering instead of being shown as empty, and extras follow
// the code under their own keys.
TEST(ForgixEndpoint, ErrorTexts) {
  EXPECT_EQ(ErrorMetadata{.message = "boom"}.to_string(), R"(Error { message: "boom" })");
  EXPECT_EQ((ErrorMetadata{.code = "Throttled", .extras = std::map<std::string, std::string>{{"request_id", "r1"}}})
                .to_string(),
            R"(Error { code: "Throttled", request_id: "r1" })");
  EXPECT_EQ(BuildError::missing_field("region", "set it in the profile").to_string(),
            "region was missing: set it in the profile");
  EXPECT_EQ(BuildError::invalid_field("port", "not a number").to_string(),
            "invalid field in input: port (details: not a number)");
  EXPECT_EQ(SerializationError::cannot_serialize_unknown_variant("Shape").to_string(),
            "Cannot serialize `Shape::Unknown`. Unknown union variants cannot be serialized. This can occur when "
            "round-tripping a response from the server that was not recognized by the SDK. Consider upgrading to the "
            "latest version of the SDK.");
}

TEST(ForgixEndpoint, DisplayErrorContextJoinsTheChainThenTheOuterDebugForm) {
  const kelvo::platform::Error c("connection refused");
  const kelvo::platform::Error b("connect 127.0.0.1:80", c);
  // The chain is a build error around b, which in turn has c as its source; the display walks it
  // from the outside in.
  const BoxError a = box_error(BuildError::other(box_error(b)));
  EXPECT_EQ(display_error_context(*a),
            "error during request construction: connect 127.0.0.1:80: connection refused (" + a->debug() + ")");
  // The check above takes this text from the object itself, so only this one pins its content.
  EXPECT_EQ(a->debug(),
            R"(BuildError { kind: Other(Error { message: "connect 127.0.0.1:80", source: Some(Error { message: )"
            R"("connection refused", source: None }) }) })");
  // A downcast succeeds only for the concrete type that was boxed.
  ASSERT_NE(a->downcast<BuildError>(), nullptr);
  EXPECT_EQ(a->downcast<SerializationError>(), nullptr);
}

}  // namespace
}  // namespace qiz::forgix::types
