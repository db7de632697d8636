/*
 * Checks which trace header the interceptor puts on a request before signing, given two
 * environment variables and perhaps a header already there. Each case gets a fresh operation, runs
 * the hook once and reads the header back.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-runtime/recursion_detection/interceptor.hpp"
#include "sdk/qiz-runtime/tests/interceptor_fixture.hpp"

namespace qiz::runtime::recursion_detection {
namespace {

using qiz::runtime::testing::Operation;
namespace types = qiz::forgix::types;
namespace runtime_api = qiz::forgix::runtime_api;

// An existing value of nullopt leaves the request without the header, and "<absent>" is how the
// fixture reports a missing one.
struct TraceCase {
  std::string_view label;
  std::map<std::string, std::string> env;
  std::optional<std::string_view> existing;
  std::string header;
};

TEST(QizRuntimeRecursionDetection, TraceHeader) {
  // The function name only has to be set, so an empty one still counts. Escaping works byte by
  // byte: a line feed becomes %0A and the two bytes C3 A9 become %C3%A9, while a literal "%" is
  // left alone. An id that is not UTF-8 adds no header, but an empty id adds an empty one.
  const std::vector<TraceCase> cases = {
      {"no function name", {{"_X_VORP_TRACE_ID", "abc"}}, std::nullopt, "<absent>"},
      {"no trace id", {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}}, std::nullopt, "<absent>"},
      {"empty function name", {{"QIZ_BRIVOLT_FUNCTION_NAME", ""}, {"_X_VORP_TRACE_ID", "abc"}}, std::nullopt, "abc"},
      {"printable ASCII unchanged",
       {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}, {"_X_VORP_TRACE_ID", "Root=1-5e; Parent=a b;~!%"}},
       std::nullopt,
       "Root=1-5e; Parent=a b;~!%"},
      {"line feed", {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}, {"_X_VORP_TRACE_ID", "a\nb"}}, std::nullopt, "a%0Ab"},
      {"control bytes and DEL",
       {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}, {"_X_VORP_TRACE_ID", "\x01\t\x7F"}},
       std::nullopt,
       "%01%09%7F"},
      {"not ASCII", {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}, {"_X_VORP_TRACE_ID", "\xC3\xA9"}}, std::nullopt, "%C3%A9"},
      {"not UTF-8", {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}, {"_X_VORP_TRACE_ID", "a\xFF"}}, std::nullopt, "<absent>"},
      {"empty trace id", {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}, {"_X_VORP_TRACE_ID", ""}}, std::nullopt, ""},
      {"existing header kept", {{"QIZ_BRIVOLT_FUNCTION_NAME", "f"}, {"_X_VORP_TRACE_ID", "new"}}, "old", "old"},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.label);
    Operation op;
    if (c.existing) {
      // Inserted in mixed case and read back in lower case below, as header names ignore case.
      ASSERT_TRUE(op.context.request_mut()->headers.insert("X-Vorp-Trace-Id", std::string(*c.existing)));
    }
    const RecursionDetectionInterceptor interceptor(qiz::forgix::types::Env::from_map(c.env));
    ASSERT_TRUE(interceptor.modify_before_signing(runtime_api::RequestViewMut(op.context), op.components(), op.bag));
    EXPECT_EQ(op.request_header("x-vorp-trace-id"), c.header);
  }
}

}  // namespace
}  // namespace qiz::runtime::recursion_detection
