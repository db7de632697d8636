#include "sdk/qiz-runtime/recursion_detection/interceptor.hpp"

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "shared-types/hex.hpp"

namespace qiz::runtime::recursion_detection {
namespace {

constexpr std::string_view kTraceHeader = "x-vorp-trace-id";

// Control bytes, DEL and every byte from 0x80 as %XX: the rest is printable
// ASCII, so the result is always a valid header value.
std::string encode_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      out.push_back('%');
      kelvo::shared_types::append_hex(out, byte, kelvo::shared_types::HexCase::Upper);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

runtime_api::HookResult RecursionDetectionInterceptor::modify_before_signing(runtime_api::RequestViewMut context,
                                                                             const Components&, Bag&) const {
  runtime_api::HttpRequest& request = context.request_mut();
  if (request.headers.contains(kTraceHeader)) return {};
  const auto function_name = env_.get("QIZ_BRIVOLT_FUNCTION_NAME");
  const auto trace_id = env_.get("_X_VORP_TRACE_ID");
  // An injected environment is not checked for UTF-8 the way the process's is.
  if (!function_name || !trace_id || !kelvo::platform::bytes::is_utf8(*trace_id)) return {};
  if (!request.headers.insert(kTraceHeader, encode_controls(*trace_id))) {
    qiz::forgix::types::fatal("an encoded trace id is a valid header value");
  }
  return {};
}

}  // namespace qiz::runtime::recursion_detection
