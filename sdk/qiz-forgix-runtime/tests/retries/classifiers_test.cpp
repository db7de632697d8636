/*
 * Checks how the verdicts of several classifiers combine for one attempt, and which response
 * statuses HttpStatusCodeClassifier retries by default. The first test runs classify_attempt over
 * scripted classifiers and compares the final action, the log messages and how often each
 * classifier was asked. The second passes contexts with and without a response straight to one
 * classifier. Both walk a table of cases and print the case name or status on failure.
 */
#include "sdk/qiz-forgix-runtime/client/retries/classifiers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/http_status_code_classifier.hpp"

namespace qiz::forgix::runtime::client::retries {
namespace {

using runtime_api::InterceptorContext;
using runtime_api::RetryAction;
using runtime_api::RetryErrorKind;
using runtime_api::SharedRetryClassifier;

// Answers the same verdict every time and counts how often it was asked.
struct Scripted final : runtime_api::RetryClassifier {
  Scripted(std::string label, RetryAction answer) : label(std::move(label)), answer(std::move(answer)) {}
  std::string debug() const override { return label; }
  RetryAction classify_retry(const InterceptorContext&) const override {
    // The counter is mutable because this method is const, and it shows whether a classifier was
    // reached at all.
    ++asked;
    return answer;
  }
  std::string_view name() const override { return label; }

  std::string label;
  RetryAction answer;
  mutable std::atomic<int> asked{0};
};

// Holds an input but no response; a test that needs a status sets the response itself.
InterceptorContext empty_context() { return InterceptorContext(runtime_api::Input::erase(std::string("input"))); }

RetryAction retry(RetryErrorKind kind) { return RetryAction::retry_indicated({kind, std::nullopt}); }

TEST(ForgixRetryClassification, LaterAnswersOverrideUntilRetryIsForbidden) {
  struct Case {
    std::string_view name;
    std::vector<RetryAction> answers;
    std::string result;
    // The exact messages expected, in order, so rewording a log line breaks the test.
    std::vector<std::string> records;
    // One count per answer, in the same order; 0 means the classifier was never reached.
    std::vector<int> asked;
  };
  const std::string set = "set the result of classification to";
  const std::string early =
      "retry classification ending early because a `RetryAction::RetryForbidden` was emitted";
  // In the last case c0 forbids the retry, which logs its result and then the early ending. c1 is
  // asked 0 times, so its transient error can't replace the verdict. In the case before, both are
  // asked and c1's throttling error replaces c0's server error. Answers of no action are asked for
  // but log nothing.
  const Case cases[] = {
      {"none", {}, "no action indicated", {}, {}},
      {"only no action",
       {RetryAction::no_action_indicated(), RetryAction::no_action_indicated()},
       "no action indicated",
       {},
       {1, 1}},
      {"server then throttling",
       {retry(RetryErrorKind::ServerError), retry(RetryErrorKind::ThrottlingError)},
       "retry throttling error",
       {"Classifier 'c0' " + set + " 'retry server error'", "Classifier 'c1' " + set + " 'retry throttling error'"},
       {1, 1}},
      {"forbidden then retry",
       {RetryAction::retry_forbidden(), retry(RetryErrorKind::TransientError)},
       "retry forbidden",
       {"Classifier 'c0' " + set + " 'retry forbidden'", early},
       {1, 0}},
  };
  for (const auto& c : cases) {
    std::vector<SharedRetryClassifier> classifiers;
    std::vector<const Scripted*> scripted;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      auto classifier = SharedRetryClassifier::make<Scripted>("c" + std::to_string(i), c.answers[i]);
      // The cast holds because the object was made as a Scripted just above. The pointer must be
      // taken before the handle is moved away, and it doesn't own the object, so `classifiers` has
      // to stay alive until the counts are read.
      scripted.push_back(static_cast<const Scripted*>(&*classifier));
      classifiers.push_back(std::move(classifier));
    }
    // Starts before the call and is built anew for each case, so the messages compared belong to
    // this case alone.
    kelvo::platform::testing::LogCapture logs("qiz_forgix_runtime::client::retries::classifiers=trace");
    EXPECT_EQ(classify_attempt(classifiers, empty_context(), {}).to_string(), c.result) << c.name;
    std::vector<std::string> records;
    for (const auto& line : logs.lines()) records.push_back(line.message);
    EXPECT_EQ(records, c.records) << c.name;
    std::vector<int> asked;
    for (const auto* classifier : scripted) asked.push_back(classifier->asked);
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(ForgixStatusCodeClassifier, RetriesTheDefaultServerErrorsAsTransient) {
  const HttpStatusCodeClassifier classifier;
  EXPECT_EQ(classifier.name(), "HTTP Status Code");
  EXPECT_EQ(classifier.priority().value(), 0);
  struct Case {
    std::optional<std::uint16_t> status;
    std::string result;
  };
  // 501 shows that not every 5xx status is retried, and the nullopt case covers a context with no
  // response.
  const Case cases[] = {
      {500, "retry transient error"}, {502, "retry transient error"}, {503, "retry transient error"},
      {504, "retry transient error"}, {501, "no action indicated"},   {200, "no action indicated"},
      {404, "no action indicated"},   {std::nullopt, "no action indicated"},
  };
  for (const auto& c : cases) {
    InterceptorContext context = empty_context();
    if (c.status) {
      runtime_api::HttpResponse response;
      response.status = *c.status;
      context.set_response(std::move(response));
    }
    const RetryAction action = classifier.classify_retry(context);
    // A failure in the case without a response prints status 0.
    EXPECT_EQ(action.to_string(), c.result) << c.status.value_or(0);
    // Actions without a reason skip this check; where there is one, the classifier must not
    // suggest a delay.
    if (const auto* reason = action.retry_reason()) {
      EXPECT_FALSE(reason->retry_after.has_value());
    }
  }
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::retries
