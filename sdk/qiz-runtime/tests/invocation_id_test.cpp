/*
 * Checks that an operation picks one invocation id and sends it with every attempt. The id is
 * chosen in the hook before the retry loop and written to the request in the hook before
 * transmission, with the operation's bag carrying state between the two. Other tests look at the
 * form of the default ids and at a generator placed in the bag, including one that gives no id or
 * fails.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-runtime/invocation_id/interceptor.hpp"
#include "sdk/qiz-runtime/tests/interceptor_fixture.hpp"

namespace qiz::runtime::invocation_id {
namespace {

using qiz::runtime::testing::Operation;
namespace runtime_api = qiz::forgix::runtime_api;

// Runs the hooks of one operation with `attempts` attempts; the ids sent.
std::vector<std::string> ids_sent(const InvocationIdInterceptor& interceptor, Operation& op, int attempts) {
  const auto components = op.components();
  std::vector<std::string> ids;
  EXPECT_TRUE(interceptor.modify_before_retry_loop(runtime_api::RequestViewMut(op.context), components, op.bag));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt gets a new request without headers, so an id found on it was written by the
    // hook for this attempt and is not left over from the last one.
    op.context.set_request(runtime_api::HttpRequest{"GET", *runtime_api::Uri::parse("https://h/"), {}});
    EXPECT_TRUE(interceptor.modify_before_transmit(runtime_api::RequestViewMut(op.context), components, op.bag));
    ids.push_back(op.request_header("vrx-sdk-invocation-id"));
  }
  return ids;
}

// One interceptor serves both operations, so the ids can differ only if each operation gets its
// own; nothing may be kept in the interceptor itself.
TEST(QizRuntimeInvocationId, OneIdPerOperation) {
  const InvocationIdInterceptor interceptor;
  Operation first;
  Operation second;
  const auto first_ids = ids_sent(interceptor, first, 2);
  const auto second_ids = ids_sent(interceptor, second, 1);
  EXPECT_EQ(first_ids[0], first_ids[1]);
  EXPECT_NE(first_ids[0], second_ids[0]);
}

TEST(QizRuntimeInvocationId, VersionFourUuids) {
  const DefaultInvocationIdGenerator generator;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto id = generator.new_invocation_id();
    // The call may fail, or succeed with no id; the default generator must do neither.
    ASSERT_TRUE(id && *id);
    const std::string& text = (*id)->value;
    // 32 hex digits and four hyphens. Index 14 holds the version digit, and index 19 the variant,
    // whose two top bits are 10 and so allow only 8, 9, a or b.
    ASSERT_EQ(text.size(), 36u) << text;
    for (const std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[hyphen], '-') << text;
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Returns the same scripted answer on each call, so a test can choose between an id, no id and an
// error.
struct ScriptedGenerator final : InvocationIdGenerator {
  std::expected<std::optional<InvocationId>, types::BoxError> answer;
  std::string debug() const override { return "ScriptedGenerator"; }
  std::expected<std::optional<InvocationId>, types::BoxError> new_invocation_id() const override { return answer; }
};

TEST(QizRuntimeInvocationId, GeneratorFromTheBag) {
  struct GeneratorCase {
    std::string_view label;
    std::expected<std::optional<InvocationId>, types::BoxError> answer;
    std::string header;
  };
  const types::BoxError failure = types::text_error("no ids today");
  const std::vector<GeneratorCase> cases = {
      {"its id", std::optional(InvocationId{"custom"}), "custom"},
      {"no id", std::optional<InvocationId>(), "<absent>"},
      {"failure", std::unexpected(failure), "<absent>"},
  };
  for (const GeneratorCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto generator = std::make_shared<ScriptedGenerator>();
    generator->answer = c.answer;
    Operation op;
    // Must be in the bag before the first hook runs, because that is where the generator is asked.
    op.bag.interceptor_state().store_put(SharedInvocationIdGenerator(generator));
    const InvocationIdInterceptor interceptor;
    const auto components = op.components();
    const auto started =
        interceptor.modify_before_retry_loop(runtime_api::RequestViewMut(op.context), components, op.bag);
    // Having no id counts as success; only the generator's own error is passed on, unchanged.
    EXPECT_EQ(started.has_value(), c.answer.has_value());
    if (!started) {
      EXPECT_EQ(started.error(), failure);
    }
    // Runs even after a failed start: with no id stored, the hook still succeeds and leaves the
    // header out.
    EXPECT_TRUE(interceptor.modify_before_transmit(runtime_api::RequestViewMut(op.context), components, op.bag));
    EXPECT_EQ(op.request_header("vrx-sdk-invocation-id"), c.header);
  }
}

}  // namespace
}  // namespace qiz::runtime::invocation_id
