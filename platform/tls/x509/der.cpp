/*
 * Reads times, whole-byte bit strings and raw views for the certificate parsers. The getters
 * advance the caller's cursor and may have done so even when they return false, so a failure
 * should end the parse. Views borrow the cursor's memory and own nothing.
 */
#include "platform/tls/x509/der.hpp"

#include <algorithm>

namespace kelvo::platform::tls::x509::der {
namespace {

// Accepts ASCII digits only, with no sign or space, and writes `out` only when all of them are
// valid.
bool digits(const std::uint8_t* text, std::size_t count, int* out) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

}  // namespace

Bytes view(const CBS& cbs) { return {CBS_data(&cbs), CBS_len(&cbs)}; }

bool equals(const CBS& cbs, Bytes expected) {
  Bytes bytes = view(cbs);
  return std::ranges::equal(bytes, expected);
}

bool get_time(CBS* cbs, std::chrono::sys_seconds* out) {
  CBS text;
  int year = 0;
  const std::uint8_t* rest = nullptr;
  // Peeking chooses the form without consuming anything.
  if (CBS_peek_asn1_tag(cbs, 0x17)) {  // UTCTime: YYMMDDHHMMSSZ
    if (!CBS_get_asn1(cbs, &text, 0x17) || CBS_len(&text) != 13 || !digits(CBS_data(&text), 2, &year)) {
      return false;
    }
    // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
    rest = CBS_data(&text) + 2;
  } else {  // GeneralizedTime: YYYYMMDDHHMMSSZ
    if (!CBS_get_asn1(cbs, &text, 0x18) || CBS_len(&text) != 15 || !digits(CBS_data(&text), 4, &year)) {
      return false;
    }
    rest = CBS_data(&text) + 4;
  }
  // Past the year both forms continue as MMDDHHMMSSZ. The exact length checks above leave 11 bytes
  // in `rest`, so rest[10] is in bounds.
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(rest, 2, &month) || !digits(rest + 2, 2, &day) || !digits(rest + 4, 2, &hour) ||
      !digits(rest + 6, 2, &minute) || !digits(rest + 8, 2, &second) || rest[10] != 'Z' || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                   std::chrono::day{static_cast<unsigned>(day)}};
  // Catches what the digit checks let through, such as month 13 or 30 February.
  if (!date.ok()) {
    return false;
  }
  *out = std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second};
  return true;
}

bool get_whole_bit_string(CBS* cbs, CBS* out) {
  std::uint8_t unused_bits = 0;
  // Empty contents fail too, because the count byte is required.
  return CBS_get_asn1(cbs, out, CBS_ASN1_BITSTRING) && CBS_get_u8(out, &unused_bits) && unused_bits == 0;
}

}  // namespace kelvo::platform::tls::x509::der
