#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes/bytes.hpp"
#include "sdk/qiz-forgix-runtime-api/http_error.hpp"

namespace qiz::forgix::runtime_api {

// A header value as the HTTP layer carries it: raw bytes and whether the
// value is sensitive (a token, a key) and must never be printed.
struct RawHeaderValue {
  kelvo::platform::bytes::Bytes bytes;
  bool sensitive = false;
};

// The text of raw header bytes, or the non-UTF-8 error with a copy of them
// and the index of the first bad byte.
std::expected<std::string, NonUtf8HeaderError> header_text(kelvo::platform::bytes::Bytes raw);

// A header value of the SDK's requests and responses: text that is valid
// for a header (no control byte but TAB, no DEL) and its sensitive mark.
// Every conversion and copy keeps the mark.
class HeaderValue {
 public:
  // A text the program itself holds; any byte outside TAB and 32..126 is a
  // programming error that stops the program. The text is not copied.
  static HeaderValue from_static(std::string_view text);
  // An owned text; bytes 128..255 are allowed.
  static std::expected<HeaderValue, HttpError> from_text(std::string text, bool sensitive = false);
  // Raw bytes from the HTTP layer: text first, then as an owned text.
  static std::expected<HeaderValue, HttpError> from_raw(RawHeaderValue raw);

  std::string_view as_str() const { return text_.view(); }
  // The value when every byte is visible ASCII, a space or a tab; nothing
  // for a value with bytes 128..255.
  std::optional<std::string_view> visible_text() const;
  std::size_t size() const { return text_.size(); }
  bool is_sensitive() const { return sensitive_; }
  void set_sensitive(bool sensitive) { sensitive_ = sensitive; }
  RawHeaderValue to_raw() const { return {text_, sensitive_}; }

  friend bool operator==(const HeaderValue& a, const HeaderValue& b) { return a.as_str() == b.as_str(); }

 private:
  HeaderValue(kelvo::platform::bytes::Bytes text, bool sensitive) : text_(std::move(text)), sensitive_(sensitive) {}

  kelvo::platform::bytes::Bytes text_;
  bool sensitive_ = false;
};

}  // namespace qiz::forgix::runtime_api
