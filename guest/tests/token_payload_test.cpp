/*
 * Builds tokens from JSON with segment() and token(), hands them to decode_token_payload and
 * compares the claims or the error with a table. The failing cases cover each stage, from
 * splitting at the dots through base64url to the JSON and its types, and the start of the error
 * text tells which stage refused the token.
 */
#include "guest/pod_identity_client/token_payload.hpp"

#include <gtest/gtest.h>

#include "shared-types/base64.hpp"

namespace kelvo::guest::pod_identity_client {
namespace {

// Has members beside the wanted ones at each level, such as "iss", "pod" and "uid", so the case
// that uses it also shows that they are skipped.
constexpr std::string_view kClaims =
    R"({"iss":"https://oidc.example","exp":1767225600,"aud":["pods"],)"
    R"("kubernetes.io":{"namespace":"kube-system","pod":{"name":"n1"},"serviceaccount":{"name":"yrs-csi-node-sa","uid":"u"}}})";

// The payload segment of a token: unpadded base64url.
std::string segment(std::string_view json) {
  std::string text = shared_types::encode_base64(json);
  while (text.ends_with('=')) text.pop_back();
  // These are the two symbols in which the URL alphabet differs from the standard one.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// The first and last segments only have to be there, as the decoder does not look into them.
std::string token(std::string_view payload_segment) { return "eyJhbGciOiJSUzI1NiJ9." + std::string(payload_segment) + ".c2ln"; }

TEST(YrsTokenPayload, ClaimsAreReadStrictlyFromUnpaddedBase64Url) {
  // "?>?" encodes with "+" and "/" in the standard alphabet.
  const std::string symbols = shared_types::encode_base64("{\"?>?\":1}");
  // Guards a case below: without either symbol the text would be valid base64url too, and the case
  // would show nothing.
  ASSERT_NE(symbols.find_first_of("+/"), std::string::npos);
  // The brackets are balanced, so the depth is the only thing wrong with it.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  // The numbers in the base64 errors are byte values: "{}" encodes to "e30", so an added "=" is
  // byte 61 at offset 3. In "e31" the last symbol, byte 49, leaves its two unused low bits at 01
  // where they must be zero, as in "e30".
  const struct {
    const char* name;
    std::string token;
    std::string result;  // "namespace/name" or the error
  } cases[] = {
      {"the node DaemonSet's", token(segment(kClaims)), "kube-system/yrs-csi-node-sa"},
      {"array forms", token(segment(R"({"kubernetes.io":["ns",["sa"]]})")), "ns/sa"},
      {"two segments", "h." + segment(kClaims), "kube-system/yrs-csi-node-sa"},
      {"no dot", segment(kClaims), "JWT missing payload segment"},
      {"padding", token(segment("{}") + "="), "base64-decode JWT payload: invalid byte 61, offset 3"},
      {"the standard alphabet", token(symbols.substr(0, symbols.find('='))),
       "base64-decode JWT payload: invalid byte 47, offset 3"},
      {"a non-canonical last symbol", token("e31"), "base64-decode JWT payload: invalid last symbol 49, offset 2"},
      {"length 1 mod 4", token("e30xx"), "base64-decode JWT payload: invalid input length 5"},
      {"an empty segment", token(""), "parse JWT payload as JSON: "},
      {"no kubernetes.io", token(segment(R"({"sub":"x"})")), "parse JWT payload as JSON: missing field `kubernetes.io`"},
      {"no name", token(segment(R"({"kubernetes.io":{"namespace":"n","serviceaccount":{}}})")),
       "parse JWT payload as JSON: missing field `name`"},
      {"a short array", token(segment(R"({"kubernetes.io":["ns"]})")),
       "parse JWT payload as JSON: invalid length 1 for KubernetesClaim: expected an array of 2"},
      {"a number for the namespace", token(segment(R"({"kubernetes.io":{"namespace":1,"serviceaccount":["a"]}})")),
       "parse JWT payload as JSON: invalid type for field `namespace`: expected a string"},
      {"a repeated member", token(segment(R"({"kubernetes.io":{"namespace":"a","namespace":"b","serviceaccount":["s"]}})")),
       "parse JWT payload as JSON: duplicate field `namespace`"},
      {"trailing data", token(segment(std::string(kClaims) + "{}")), "parse JWT payload as JSON: "},
      {"deeper than the reader goes", token(segment(R"({"x":)" + nested + R"(,"kubernetes.io":["n",["s"]]})")),
       "parse JWT payload as JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = decode_token_payload(c.token);
    const std::string got = payload ? payload->kubernetes.kube_namespace + "/" + payload->kubernetes.serviceaccount.name
                                    : payload.error().to_string();
    // Comparing only the start lets a case that ends in ": " leave the reader's own wording open.
    EXPECT_TRUE(got.starts_with(c.result)) << got;
    // A case expects success when its text has a slash and no colon: "ns/sa" does, while "JWT
    // missing payload segment" has no slash and the other errors have a colon.
    EXPECT_EQ(payload.has_value(), c.result.find(':') == std::string::npos && c.result.find('/') != std::string::npos)
        << got;
  }
}

}  // namespace
}  // namespace kelvo::guest::pod_identity_client
