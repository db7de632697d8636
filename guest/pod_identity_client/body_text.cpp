/*
 * Turns the raw bytes of a body into UTF-8 text in two steps: choose a charset, then run the one
 * decoder for it. A byte-order mark decides and is cut off the body; without one, the charset
 * parameter of the content type is mapped to one of four encodings. No step reports failure, so
 * the caller gets a string whatever the bytes are.
 */
#include "guest/pod_identity_client/body_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/bytes/utf8.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::guest::pod_identity_client {

namespace {

enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

constexpr char32_t kReplacement = 0xFFFD;

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is an unsigned char because tolower is undefined for negative values, which
  // bytes from 0x80 up would be as plain signed chars.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The charset parameter of a media type ("text/plain; charset=latin1"),
// lower case and unquoted.
std::optional<std::string> charset_label(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t next = content_type.find(';', at + 1);
    // With "a; charset=x" the first semicolon is at 1 and next is npos, which substr takes as up
    // to the end. Otherwise next - at - 1 is the length between two semicolons.
    const std::string_view parameter =
        content_type.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && lower(trimmed(parameter.substr(0, equals))) == "charset") {
      std::string_view value = trimmed(parameter.substr(equals + 1));
      // At least two characters, as a lone quote is front and back at once.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // The first charset parameter wins; later ones are not looked at.
      return lower(trimmed(value));
    }
    at = next;
  }
  return std::nullopt;
}

// The labels of the encodings decoded here, as browsers read them.
Charset charset_of(std::string_view label) {
  static constexpr std::string_view kWindows1252[] = {
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  if (std::ranges::find(kWindows1252, label) != std::end(kWindows1252)) return Charset::Windows1252;
  if (label == "utf-16be" || label == "unicodefffe") return Charset::Utf16Be;
  if (label == "utf-16" || label == "utf-16le" || label == "unicode" || label == "ucs-2" || label == "csunicode" ||
      label == "iso-10646-ucs-2" || label == "unicodefeff") {
    return Charset::Utf16Le;
  }
  // "utf-8" has no entry above and lands here along with the unknown labels.
  return Charset::Utf8;
}

// Windows-1252's bytes 0x80 to 0x9F; the rest are Latin-1's code points.
constexpr std::array<char32_t, 32> kWindows1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string windows_1252(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (const char byte : body) {
    const auto value = static_cast<unsigned char>(byte);
    // Byte 0x80 takes entry 0, U+20AC; 0xE9 lies outside the table's range and stands for U+00E9
    // itself.
    platform::bytes::append_utf8(out, value >= 0x80 && value <= 0x9F ? kWindows1252High[value - 0x80] : value);
  }
  return out;
}

std::string utf16(std::string_view body, bool big_endian) {
  const auto unit_at = [&](std::size_t at) -> char32_t {
    // Without the casts a byte from 0x80 up could be sign-extended and fill the unit's high bits.
    const auto first = static_cast<unsigned char>(body[at]);
    const auto second = static_cast<unsigned char>(body[at + 1]);
    return big_endian ? (first << 8 | second) : (second << 8 | first);
  };
  std::string out;
  std::size_t at = 0;
  for (; at + 1 < body.size(); at += 2) {
    const char32_t unit = unit_at(at);
    // at + 3 < size means that a whole second unit follows, so unit_at(at + 2) stays within the
    // body.
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 3 < body.size()) {
      const char32_t low = unit_at(at + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        platform::bytes::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Together with the loop's own step this passes over all four bytes of the pair.
        at += 2;
        continue;
      }
    }
    // A surrogate without its partner becomes one U+FFFD, and only its own two bytes are used up:
    // the unit after it is read afresh.
    platform::bytes::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
  }
  if (at < body.size()) platform::bytes::append_utf8(out, kReplacement);  // an odd byte at the end
  return out;
}

// A byte-order mark names the encoding whatever the label says, and is no text.
std::optional<Charset> by_mark(std::string_view& body) {
  // Shortens the caller's view only on a match, so a failed try leaves the next one the same
  // bytes.
  const auto take = [&](std::string_view mark, Charset charset) -> std::optional<Charset> {
    if (!body.starts_with(mark)) return std::nullopt;
    body.remove_prefix(mark.size());
    return charset;
  };
  if (auto marked = take("\xEF\xBB\xBF", Charset::Utf8)) return marked;
  if (auto marked = take("\xFF\xFE", Charset::Utf16Le)) return marked;
  return take("\xFE\xFF", Charset::Utf16Be);
}

}  // namespace

std::string body_text(std::string_view body, std::optional<std::string_view> content_type) {
  const std::optional<std::string> label = content_type ? charset_label(*content_type) : std::nullopt;
  const Charset labelled = label ? charset_of(*label) : Charset::Utf8;
  // The condition is evaluated before a case runs, so the decoders below see the body without its
  // mark.
  switch (by_mark(body).value_or(labelled)) {
    case Charset::Windows1252:
      return windows_1252(body);
    case Charset::Utf16Le:
      return utf16(body, false);
    case Charset::Utf16Be:
      return utf16(body, true);
    case Charset::Utf8:
      break;
  }
  return shared_types::lossy_utf8(body);
}

}  // namespace kelvo::guest::pod_identity_client
