/*
 * Checks how runtime errors are described and how they turn into the SdkError that callers see.
 * Small helpers build hook failures, connector errors and a 503 response; the main table feeds
 * them to into_sdk_error with a phase and an optional response, then checks the variant, the texts
 * and whether the response survived. The remaining tests follow a boxed error through the
 * conversion and back out, and cover connection poisoning, timeout texts and the abort when a
 * required response is absent.
 */
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/orchestrator_error.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout.hpp"

namespace qiz::forgix::runtime_api {
namespace {

// A modelled error or hook failure with a text of its own.
struct Boom {
  // Lower case here and "Boom" in the debug form, so an expected string shows which of the two was
  // used.
  std::string to_string() const { return "boom"; }
  friend std::string debug_text(const Boom&) { return "Boom"; }
};

TEST(ForgixInterceptorError, DisplaysNameAndKindText) {
  struct Case {
    InterceptorError error;
    std::string display;
    std::string debug;
  };
  // Covers both constructors: hook() errors carry an interceptor name and a source, while access()
  // errors have neither and print None for both.
  const Case cases[] = {
      {InterceptorError::hook(InterceptorErrorKind::ReadAfterSerialization, "UserAgentInterceptor",
                              types::box_error(Boom{})),
       "UserAgentInterceptor read_after_serialization interceptor encountered an error",
       R"(InterceptorError { kind: ReadAfterSerialization, interceptor_name: Some("UserAgentInterceptor"), )"
       "source: Some(Boom) }"},
      {InterceptorError::hook(InterceptorErrorKind::ReadBeforeAttempt, "Probe", types::box_error(Boom{})),
       "Probe read_Before_attempt interceptor encountered an error",
       R"(InterceptorError { kind: ReadBeforeAttempt, interceptor_name: Some("Probe"), source: Some(Boom) })"},
      {InterceptorError::access(InterceptorErrorKind::InvalidResponseAccess),
       "tried to access the response before transmitting a request",
       "InterceptorError { kind: InvalidResponseAccess, interceptor_name: None, source: None }"},
      {InterceptorError::access(InterceptorErrorKind::InvalidOutputAccess),
       "tried to access the output before response deserialization",
       "InterceptorError { kind: InvalidOutputAccess, interceptor_name: None, source: None }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
    // Name and source are present together or absent together, whichever constructor was used.
    EXPECT_EQ(c.error.source() != nullptr, c.error.interceptor_name().has_value()) << c.display;
  }
}

// The status serves as a marker: "StatusCode(503)" in an error's debug text shows that it kept the
// response.
HttpResponse response_503() {
  HttpResponse response;
  response.status = 503;
  return response;
}

// The display text of a connector error comes from its kind, not from the boxed Boom, so the table
// expects "io error" or "timeout" here and never "boom".
ConnectorError connector_error(ConnectorErrorKind kind, ConnectionStatus status = {}) {
  return ConnectorError(std::move(kind), types::box_error(Boom{}), std::move(status));
}

// The kind is fixed at ModifyBeforeTransmit while the cases vary the phase, so any difference in
// the outcome comes from the phase and the response passed to the conversion.
InterceptorError hook_failure() {
  return InterceptorError::hook(InterceptorErrorKind::ModifyBeforeTransmit, "Probe", types::box_error(Boom{}));
}

constexpr const char* kHookText = "Probe modify_before_transmit interceptor encountered an error";

// For errors raised as other, the phase decides first: before sending, the result is a
// construction failure even if a response exists. While sending, it's a dispatch failure without a
// response and a response error with one. Once the response is being handled, it's a response
// error. Timeouts, modelled errors and connector errors go to their own variants.
TEST(ForgixSdkError, ConversionFollowsKindPhaseAndResponse) {
  struct Case {
    std::string name;
    // A function rather than a stored error, so the loop can call into_sdk_error on a new
    // temporary although the table is const.
    std::function<OrchestratorError()> error;
    Phase phase;
    bool with_response;
    std::string variant;  // the debug form's leading name
    std::string display;
    // For a dispatch failure this is the text of the connector error. A hook failure while sending
    // therefore shows "other", the kind it was wrapped in, and not kHookText.
    std::string source;
    bool keeps_response;
  };
  // 1500 milliseconds print as "1.5s", so the text also covers a fractional duration.
  const auto timeout = [] {
    return OrchestratorError::timeout(
        types::box_error(MaybeTimeoutError{TimeoutKind::OperationAttempt, types::Duration::from_millis(1500)}));
  };
  // The two cases with a boxed connector error show the order of the rules. In Transmit, the
  // connector error wins over the response that's present, giving a dispatch failure with source
  // "timeout" and no 503. In Serialization the phase wins, giving a construction failure with the
  // same source text.
  const Case cases[] = {
      {"interceptor while building", [] { return OrchestratorError::interceptor(hook_failure()); },
       Phase::Serialization, false, "ConstructionFailure", "failed to construct request", kHookText, false},
      {"interceptor while sending", [] { return OrchestratorError::interceptor(hook_failure()); }, Phase::Transmit,
       false, "DispatchFailure", "dispatch failure", "other", false},
      {"interceptor once a response exists", [] { return OrchestratorError::interceptor(hook_failure()); },
       Phase::BeforeTransmit, true, "ResponseError", "response error", kHookText, true},
      {"interceptor on the response", [] { return OrchestratorError::interceptor(hook_failure()); },
       Phase::AfterDeserialization, true, "ResponseError", "response error", kHookText, true},
      {"modelled error", [] { return OrchestratorError::operation(Error::erase(Boom{})); }, Phase::Deserialization,
       true, "ServiceError", "service error", "boom", true},
      {"attempt timeout drops the response", timeout, Phase::BeforeDeserialization, true, "TimeoutError",
       "request has timed out", "operation attempt timeout (single attempt) occurred after 1.5s", false},
      {"connector", [] { return OrchestratorError::connector(connector_error({ConnectorErrorKind::Io{}})); },
       Phase::Transmit, false, "DispatchFailure", "dispatch failure", "io error", false},
      {"response", [] { return OrchestratorError::response(types::box_error(Boom{})); }, Phase::Deserialization, true,
       "ResponseError", "response error", "boom", true},
      {"other while building drops the response", [] { return OrchestratorError::other(types::box_error(Boom{})); },
       Phase::BeforeSerialization, true, "ConstructionFailure", "failed to construct request", "boom", false},
      {"other while sending", [] { return OrchestratorError::other(types::box_error(Boom{})); }, Phase::BeforeTransmit,
       false, "DispatchFailure", "dispatch failure", "other", false},
      {"other while sending after a response", [] { return OrchestratorError::other(types::box_error(Boom{})); },
       Phase::Transmit, true, "ResponseError", "response error", "boom", true},
      {"other carrying a connector error drops the response",
       [] { return OrchestratorError::other(types::box_error(connector_error({ConnectorErrorKind::Timeout{}}))); },
       Phase::Transmit, true, "DispatchFailure", "dispatch failure", "timeout", false},
      {"other carrying a connector error while building",
       [] { return OrchestratorError::other(types::box_error(connector_error({ConnectorErrorKind::Timeout{}}))); },
       Phase::Serialization, false, "ConstructionFailure", "failed to construct request", "timeout", false},
      {"other on the response", [] { return OrchestratorError::other(types::box_error(Boom{})); },
       Phase::BeforeDeserialization, true, "ResponseError", "response error", "boom", true},
  };
  for (const auto& c : cases) {
    std::optional<HttpResponse> response;
    // Stays empty for the other cases, which is how the conversion learns that nothing was
    // received.
    if (c.with_response) response = response_503();
    const auto error = c.error().into_sdk_error(c.phase, std::move(response));
    // The variant name appears twice in the debug form, as in "ServiceError(ServiceError { source:
    // ".
    EXPECT_TRUE(debug_text(error).starts_with(c.variant + "(" + c.variant + " { source: ")) << c.name;
    EXPECT_EQ(error.to_string(), c.display) << c.name;
    // Fatal because the next line dereferences the source; a null one ends the whole test,
    // including the cases still to come.
    ASSERT_NE(error.source(), nullptr) << c.name;
    EXPECT_EQ(error.source()->display(), c.source) << c.name;
    // Compares in both directions: the marker must be there when the response is kept and missing
    // when it's dropped.
    EXPECT_EQ(debug_text(error).find("StatusCode(503)") != std::string::npos, c.keeps_response) << c.name;
    // Picks out the failures that the conversion wrapped itself. No connector reported on them, so
    // their connection state has to be Unknown. The connector cases in the table have other source
    // texts and pass by.
    if (const auto* dispatch = error.as<SdkError<Error>::DispatchFailure>(); dispatch && c.source == "other") {
      EXPECT_TRUE(std::holds_alternative<ConnectionStatus::Unknown>(dispatch->source().connection().state)) << c.name;
    }
  }
}

// A connector error boxed as other isn't wrapped a second time: the dispatch failure holds the
// same box, with its kind and connection details intact.
TEST(ForgixSdkError, ConnectorErrorRaisedAsOtherTravelsAsItself) {
  // Sets two of the fields and leaves the rest alone, so the debug text shows filled values as
  // well as None.
  ConnectionMetadata metadata;
  metadata.is_proxied = true;
  metadata.remote_addr = "127.0.0.1:443";
  const types::BoxError boxed = types::box_error(connector_error(
      {ConnectorErrorKind::Other{RetryErrorKind::TransientError}}, {ConnectionStatus::Connected{metadata}}));
  auto error = OrchestratorError::other(boxed).into_sdk_error(Phase::BeforeTransmit, std::nullopt);
  const auto* dispatch = error.as<SdkError<Error>::DispatchFailure>();
  ASSERT_NE(dispatch, nullptr);
  EXPECT_EQ(dispatch->boxed(), boxed);
  EXPECT_EQ(debug_text(dispatch->source()),
            "ConnectorError { kind: Other(Some(TransientError)), source: Boom, connection: Connected(ForgixConnection "
            "{ is_proxied: true, remote_addr: Some(\"127.0.0.1:443\"), local_addr: None, connection_id: None, "
            "establishment: None }) }");
  // Comes last because it consumes the error that dispatch was obtained from.
  EXPECT_EQ(std::move(error).into_source(), boxed);
}

TEST(ForgixConnectionMetadata, PoisonLogsAndMarksTheConnection) {
  // In place before poison() is called, so that its record is captured.
  kelvo::platform::testing::LogCapture capture("debug");
  bool marked = false;
  ConnectionMetadata metadata;
  // The callback refers to the local flag, so it must not be called after this test returns.
  metadata.poison_fn =
      std::make_shared<const ConnectionMetadata::PoisonFn>([&](const kelvo::platform::log::Span&) { marked = true; });
  metadata.poison({});
  EXPECT_TRUE(marked);
  // Fatal, since the checks below index the first record; it also requires that poisoning logs
  // exactly once.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].level, kelvo::platform::log::Level::Debug);
  EXPECT_EQ(capture.lines()[0].message,
            "Connection encountered an issue and should not be re-used. Marking it for closure");
}

// The modelled error is type-erased on the way in, yet the source that comes out can still be
// downcast to Boom.
TEST(ForgixSdkError, IntoSourceKeepsTheModelledError) {
  auto error =
      OrchestratorError::operation(Error::erase(Boom{})).into_sdk_error(Phase::Deserialization, response_503());
  const types::BoxError source = std::move(error).into_source();
  EXPECT_EQ(source->display(), "boom");
  EXPECT_NE(source->downcast<Boom>(), nullptr);
}

TEST(ForgixSdkError, TimeoutTextsAndConfig) {
  EXPECT_EQ(MaybeTimeoutError(TimeoutKind::Operation, types::Duration::from_secs(30)).to_string(),
            "operation timeout (all attempts including retries) occurred after 30s");
  EXPECT_EQ(debug_text(MaybeTimeoutError{TimeoutKind::OperationAttempt, types::Duration::from_millis(250)}),
            "MaybeTimeoutError { kind: OperationAttempt, duration: 250ms }");
  // The largest 64-bit second count, 2^64 - 1, has to print in full, without wrapping or rounding.
  EXPECT_EQ(MaybeTimeoutError(TimeoutKind::Operation, types::Duration{18'446'744'073'709'551'615u, 0}).to_string(),
            "operation timeout (all attempts including retries) occurred after 18446744073709551615s");
  // A duration alone doesn't put the timeout in force; the first member is empty here.
  EXPECT_FALSE((MaybeTimeoutConfig{std::nullopt, types::Duration::from_secs(1), TimeoutKind::Operation}.in_force()));
}

// A modelled error becomes a service error, which carries the response, so converting one without
// a response ends the process instead of returning an error.
TEST(ForgixSdkErrorDeathTest, ResponseKindsRequireTheResponse) {
  EXPECT_DEATH(OrchestratorError::operation(Error::erase(Boom{})).into_sdk_error(Phase::Deserialization, std::nullopt),
               "phase has a response");
}

}  // namespace
}  // namespace qiz::forgix::runtime_api
