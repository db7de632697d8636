/*
 * Reads HTTP response bodies into memory under a byte cap and a deadline, and builds the error for
 * an unsuccessful status from such a body. status_error reads through read_body_capped, so an
 * oversized error body cannot grow memory either.
 */
#include "registry/capped_body.hpp"

#include <fmt/format.h>

#include "registry/client_settings.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::registry {

namespace {

// A peer's error body as one line: invalid UTF-8 replaced, cut at a
// character boundary, control characters escaped.
std::string status_body_text(std::string_view body) {
  // The cut is measured on the repaired text, and escaping comes last, so the result can be longer
  // than kStatusBodyCut.
  const std::string text = shared_types::lossy_utf8(body);
  return shared_types::escaped(shared_types::utf8_prefix(text, {.max_bytes = kStatusBodyCut}));
}

}  // namespace

platform::Awaitable<std::expected<std::string, RegistryError>> read_body_capped(platform::http::Response& response,
                                                                                std::uint64_t cap) {
  const auto too_large = [&] { return std::unexpected(RegistryError::BodyTooLarge{cap, response.url()}); };
  if (const auto length = response.exact_length(); length && *length > cap) co_return too_large();
  response.set_body_timeout(kCappedReadDeadline);
  std::string body;
  for (;;) {
    auto frame = co_await response.next_frame();
    if (!frame) co_return std::unexpected(RegistryError::Http{std::move(frame.error())});
    if (!*frame) co_return body;
    // body never exceeds cap, so the subtraction cannot wrap. With a cap of 64000 and 63000 bytes
    // held, a frame of 1000 is taken and one of 1001 refused.
    if ((*frame)->size() > cap - body.size()) co_return too_large();
    body += **frame;
  }
}

platform::Awaitable<RegistryError> status_error(platform::http::Response& response, std::string_view url) {
  auto body = co_await read_body_capped(response, kErrorBodyCap);
  // Stays empty when the read fails for another reason; the status is still reported.
  std::string text;
  if (body) {
    text = status_body_text(*body);
  } else if (std::holds_alternative<RegistryError::BodyTooLarge>(body.error().value)) {
    text = fmt::format("<error body exceeded {}-byte cap>", kErrorBodyCap);
  }
  co_return RegistryError::Status{static_cast<std::uint16_t>(response.status()), std::string(url), std::move(text)};
}

}  // namespace kelvo::registry
