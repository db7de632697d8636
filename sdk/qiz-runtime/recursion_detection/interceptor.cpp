#include "sdk/qiz-runtime/recursion_detection/interceptor.hpp"

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "shared-types/percent_encoding.hpp"

namespace qiz::runtime::recursion_detection {
namespace {

constexpr std::string_view kTraceHeader = "x-vorp-trace-id";

// Printable ASCII stays; control bytes, DEL and every byte from 0x80 become
// %XX, so the result is always a valid header value.
constexpr kelvo::shared_types::PercentEncodeSet kTraceIdSet = [] {
  kelvo::shared_types::PercentEncodeSet set{""};
  for (char c = ' '; c < 0x7F; ++c) set = set.keeping(std::string_view(&c, 1));
  return set;
}();

}  // namespace

runtime_api::HookResult RecursionDetectionInterceptor::modify_before_signing(runtime_api::RequestViewMut context,
                                                                             const Components&, Bag&) const {
  runtime_api::HttpRequest& request = context.request_mut();
  if (request.headers.contains(kTraceHeader)) return {};
  const auto function_name = env_.get("QIZ_BRIVOLT_FUNCTION_NAME");
  const auto trace_id = env_.get("_X_VORP_TRACE_ID");
  // An injected environment is not checked for UTF-8 the way the process's is.
  if (!function_name || !trace_id || !kelvo::platform::bytes::is_utf8(*trace_id)) return {};
  if (!request.headers.insert(kTraceHeader, kelvo::shared_types::percent_encode(*trace_id, kTraceIdSet))) {
    qiz::forgix::types::fatal("an encoded trace id is a valid header value");
  }
  return {};
}

}  // namespace qiz::runtime::recursion_detection
