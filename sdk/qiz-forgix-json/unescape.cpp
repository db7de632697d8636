#include "sdk/qiz-forgix-json/unescape.hpp"

#include <cstdint>
#include <optional>

#include "platform/bytes/utf8.hpp"

namespace qiz::forgix::json {
namespace {

using kelvo::platform::bytes::append_utf8;
using kelvo::platform::bytes::is_utf8;
using kelvo::platform::bytes::utf8_sequence_length;

constexpr std::size_t kUnicodeEscapeLength = 6;  // \uXXXX

std::optional<std::uint16_t> hex_code_unit(std::string_view digits) {
  std::uint16_t unit = 0;
  for (char c : digits) {
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      unit |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      unit |= c - 'A' + 10;
    } else {
      return std::nullopt;
    }
  }
  return unit;
}


// The four hexadecimal digits after "\u" at `escape` as a code unit.
std::expected<std::uint16_t, EscapeError> code_unit_at(std::string_view text, std::size_t escape) {
  const std::string_view digits = text.substr(escape + 2, 4);
  if (!is_utf8(digits)) return std::unexpected(EscapeError::invalid_utf8());
  auto unit = hex_code_unit(digits);
  if (!unit) return std::unexpected(EscapeError::invalid_unicode_escape(std::string(digits)));
  return *unit;
}

class Unescaper {
 public:
  explicit Unescaper(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  std::expected<std::string, EscapeError> run(std::size_t first_backslash) {
    out_.append(text_.substr(0, first_backslash));
    std::size_t at = first_backslash;
    while (at < text_.size()) {
      if (text_[at] != '\\') {
        out_.push_back(text_[at++]);
        continue;
      }
      auto next = escape(at);
      if (!next) return std::unexpected(next.error());
      at = *next;
    }
    if (!is_utf8(out_)) return std::unexpected(EscapeError::invalid_utf8());
    return std::move(out_);
  }

 private:
  // Appends what the escape at `at` stands for; the index after it.
  std::expected<std::size_t, EscapeError> escape(std::size_t at) {
    if (at + 1 == text_.size()) return std::unexpected(EscapeError::unexpected_end_of_string());
    const char c = text_[at + 1];
    switch (c) {
      case '"': case '/': case '\\': out_.push_back(c); return at + 2;
      case 'b': out_.push_back('\b'); return at + 2;
      case 'f': out_.push_back('\f'); return at + 2;
      case 'n': out_.push_back('\n'); return at + 2;
      case 'r': out_.push_back('\r'); return at + 2;
      case 't': out_.push_back('\t'); return at + 2;
      case 'u': return unicode_escape(at);
      default: {
        const std::size_t length = std::max<std::size_t>(utf8_sequence_length(text_, at + 1), 1);
        return std::unexpected(
            EscapeError::invalid_escape_character(kelvo::platform::bytes::lossy_utf8(text_.substr(at + 1, length))));
      }
    }
  }

  std::expected<std::size_t, EscapeError> unicode_escape(std::size_t at) {
    if (text_.size() - at < kUnicodeEscapeLength) return std::unexpected(EscapeError::unexpected_end_of_string());
    auto unit = code_unit_at(text_, at);
    if (!unit) return std::unexpected(unit.error());
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      return std::unexpected(EscapeError::invalid_unicode_escape(std::string(text_.substr(at + 2, 4))));
    }
    if (*unit < 0xD800 || *unit > 0xDFFF) {
      append_utf8(out_, *unit);
      return at + kUnicodeEscapeLength;
    }
    const std::size_t low_at = at + kUnicodeEscapeLength;
    if (text_.size() - low_at < kUnicodeEscapeLength) {
      return std::unexpected(EscapeError::unexpected_end_of_string());
    }
    if (text_.substr(low_at, 2) != "\\u") {
      return std::unexpected(
          EscapeError::expected_surrogate_pair(kelvo::platform::bytes::lossy_utf8(text_.substr(low_at, kUnicodeEscapeLength))));
    }
    auto low = code_unit_at(text_, low_at);
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(EscapeError::invalid_surrogate_pair(*unit, *low));
    append_utf8(out_, 0x10000 + ((char32_t(*unit) - 0xD800) << 10) + (char32_t(*low) - 0xDC00));
    return low_at + kUnicodeEscapeLength;
  }

  std::string_view text_;
  std::string out_;
};

}  // namespace

std::expected<UnescapedText, EscapeError> unescape_string(std::string_view escaped) {
  const std::size_t backslash = escaped.find('\\');
  if (backslash == std::string_view::npos) return UnescapedText(escaped);
  auto owned = Unescaper(escaped).run(backslash);
  if (!owned) return std::unexpected(owned.error());
  return UnescapedText(std::move(*owned));
}

}  // namespace qiz::forgix::json
