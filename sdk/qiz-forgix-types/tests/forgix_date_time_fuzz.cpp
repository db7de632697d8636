// Every input format on arbitrary text: a value or an error, never a crash;
// and whatever parses and formats parses back to the same microsecond.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/qiz-forgix-types/date_time.hpp"

using qiz::forgix::types::DateTime;
using qiz::forgix::types::DateTimeTextFormat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto format : {DateTimeTextFormat::Rfc3339Utc, DateTimeTextFormat::Rfc3339WithOffset,
                      DateTimeTextFormat::HttpDate}) {
    auto time = DateTime::parse(text, format);
    if (!time) continue;
    auto formatted = time->fmt_rfc3339();
    if (!formatted) continue;
    auto back = DateTime::parse(*formatted, DateTimeTextFormat::Rfc3339Utc);
    const DateTime truncated{time->seconds, time->subsecond_nanos / 1000 * 1000};
    if (!back || !(*back == truncated)) std::abort();
  }
  return 0;
}
