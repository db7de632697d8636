#include "sdk/qiz-runtime/retry_after/retry_after_header.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace qiz::runtime::retry_after {

std::optional<qiz::forgix::types::Duration> retry_after_header(
    const qiz::forgix::runtime_api::InterceptorContext& context) {
  const auto* response = context.response();
  if (!response) return std::nullopt;
  const auto* value = response->headers.get("x-vrx-retry-after");
  if (!value) return std::nullopt;
  std::string_view text = value->as_str();
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars alone would take a leading "-" and stop at the first non-digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t millis = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return qiz::forgix::types::Duration::from_millis(millis);
}

}  // namespace qiz::runtime::retry_after
