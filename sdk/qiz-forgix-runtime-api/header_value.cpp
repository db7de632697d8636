#include "sdk/qiz-forgix-runtime-api/header_value.hpp"

#include <algorithm>
#include <optional>

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime_api {
namespace {

using kelvo::platform::bytes::Bytes;

bool is_visible_or_tab(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }
bool all_visible_or_tab(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return is_visible_or_tab(static_cast<unsigned char>(c)); });
}
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 32 && c != 127); }

std::optional<NonUtf8HeaderError> non_utf8_error(const Bytes& raw) {
  const auto bad = kelvo::platform::bytes::first_invalid_utf8(raw.view());
  if (!bad) return std::nullopt;
  return NonUtf8HeaderError{Bytes::copy_from(raw.view()), *bad,
                            kelvo::platform::bytes::invalid_sequence_length(raw.view(), *bad)};
}

}  // namespace

std::expected<std::string, NonUtf8HeaderError> header_text(Bytes raw) {
  if (auto error = non_utf8_error(raw)) return std::unexpected(std::move(*error));
  return raw.to_string();
}

HeaderValue HeaderValue::from_static(std::string_view text) {
  if (!all_visible_or_tab(text)) types::fatal("HeaderValue::from_static with invalid bytes");
  return HeaderValue(Bytes::from_static(text), false);
}

std::optional<std::string_view> HeaderValue::visible_text() const {
  if (!all_visible_or_tab(as_str())) return std::nullopt;
  return as_str();
}

std::expected<HeaderValue, HttpError> HeaderValue::from_text(std::string text, bool sensitive) {
  return from_raw({Bytes(std::move(text)), sensitive});
}

// The bytes stay shared, not copied: once checked they are the text.
std::expected<HeaderValue, HttpError> HeaderValue::from_raw(RawHeaderValue raw) {
  if (auto error = non_utf8_error(raw.bytes)) return std::unexpected(HttpError(std::move(*error)));
  if (!std::ranges::all_of(raw.bytes.view(), [](char c) { return is_value_byte(static_cast<unsigned char>(c)); })) {
    return std::unexpected(HttpError(HttpError::Kind::InvalidHeaderValue));
  }
  return HeaderValue(std::move(raw.bytes), raw.sensitive);
}

}  // namespace qiz::forgix::runtime_api
