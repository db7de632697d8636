// Strict DER element reading: one identifier form, definite minimal lengths.
#include <qiz-lc/bytestring.h>

#include "crypto/qiz-lc/crypto/assert.hpp"

namespace {

constexpr uint8_t kHighTagNumberForm = 0x1f;
constexpr uint8_t kLongLengthForm = 0x80;
constexpr uint8_t kMoreOctets = 0x80;

// Builds one value from the class and constructed bits and the tag number. It consumes octets even
// when it fails, so callers give it a copy of their span.
bool parse_tag(CBS* cbs, CBS_ASN1_TAG* out) {
  uint8_t octet;
  if (!CBS_get_u8(cbs, &octet)) {
    return false;
  }
  CBS_ASN1_TAG tag = static_cast<CBS_ASN1_TAG>(octet & 0xe0) << CBS_ASN1_TAG_SHIFT;
  CBS_ASN1_TAG number = octet & 0x1f;
  if (number == kHighTagNumberForm) {
    uint64_t value = 0;
    uint8_t group;
    do {
      // Shifting by 7 would lose bits if the top seven were in use, so such a number is refused
      // first.
      if (!CBS_get_u8(cbs, &group) || (value >> (64 - 7)) != 0) {
        return false;
      }
      // A leading zero group is not minimal.
      if (value == 0 && group == kMoreOctets) {
        return false;
      }
      value = (value << 7) | (group & 0x7f);
    } while (group & kMoreOctets);
    // Numbers below 31 have the short form, so the long one is not DER.
    if (value < kHighTagNumberForm || value > CBS_ASN1_TAG_NUMBER_MASK) {
      return false;
    }
    number = static_cast<CBS_ASN1_TAG>(value);
  }
  tag |= number;
  // Universal tag 0 is reserved.
  if ((tag & ~CBS_ASN1_CONSTRUCTED) == 0) {
    return false;
  }
  *out = tag;
  return true;
}

// The caller allows at most four octets, so the shifts cannot overflow: 01 00 gives 256.
bool read_big_endian(CBS* cbs, size_t octets, uint64_t* out) {
  uint64_t value = 0;
  for (size_t i = 0; i < octets; ++i) {
    uint8_t octet;
    if (!CBS_get_u8(cbs, &octet)) {
      return false;
    }
    value = (value << 8) | octet;
  }
  *out = value;
  return true;
}

// When the contents are refused, cbs has already moved past the element.
bool read_integer_contents(CBS* cbs, CBS* contents, int* is_negative) {
  return CBS_get_asn1(cbs, contents, CBS_ASN1_INTEGER) &&
         CBS_is_valid_asn1_integer(contents, is_negative);
}

}  // namespace

// Reads the header from a copy, so cbs moves only when the whole element is present. The element
// returned includes its header. A length of 128 must be written 81 80: 81 7f could be short, and
// 82 00 80 has a spare octet.
int CBS_get_any_asn1_element(CBS* cbs, CBS* out, CBS_ASN1_TAG* out_tag, size_t* out_header_len) {
  CBS header = *cbs;
  CBS_ASN1_TAG tag;
  uint8_t length_octet;
  if (!parse_tag(&header, &tag) || !CBS_get_u8(&header, &length_octet)) {
    return 0;
  }
  // Covers the identifier and the first length octet; the long form adds its further octets below.
  size_t header_len = CBS_len(cbs) - CBS_len(&header);
  uint64_t contents_len;
  if ((length_octet & kLongLengthForm) == 0) {
    contents_len = length_octet;
  } else {
    // 0 is the indefinite form; more than four octets is beyond any length we accept.
    const size_t octets = length_octet & 0x7f;
    if (octets == 0 || octets > 4 || !read_big_endian(&header, octets, &contents_len)) {
      return 0;
    }
    // The long form must be needed, and use no more octets than needed.
    if (contents_len < 128 || (contents_len >> ((octets - 1) * 8)) == 0) {
      return 0;
    }
    header_len += octets;
  }
  // Keeps the sum below from wrapping where size_t has only 32 bits.
  if (contents_len > SIZE_MAX - header_len) {
    return 0;
  }
  CBS element;
  // For 02 03 01 02 this asks for 2 + 3 octets, finds 4 and fails without moving cbs.
  if (!CBS_get_bytes(cbs, &element, header_len + contents_len)) {
    return 0;
  }
  if (out != nullptr) {
    *out = element;
  }
  if (out_tag != nullptr) {
    *out_tag = tag;
  }
  if (out_header_len != nullptr) {
    *out_header_len = header_len;
  }
  return 1;
}

int CBS_get_asn1(CBS* cbs, CBS* out, CBS_ASN1_TAG tag_value) {
  CBS element;
  CBS_ASN1_TAG tag;
  size_t header_len;
  // A different tag is noticed only after the element has been consumed. Callers that want to try
  // another tag must peek first.
  if (!CBS_get_any_asn1_element(cbs, &element, &tag, &header_len) || tag != tag_value) {
    return 0;
  }
  // The element was cut to hold at least its header, so this skip cannot fail.
  const int skipped = CBS_skip(&element, header_len);
  QIZ_LC_ASSERT(skipped);
  if (out != nullptr) {
    *out = element;
  }
  return 1;
}

// Moves nothing, and a malformed or missing tag counts as no match.
int CBS_peek_asn1_tag(const CBS* cbs, CBS_ASN1_TAG tag_value) {
  CBS copy = *cbs;
  CBS_ASN1_TAG tag;
  return parse_tag(&copy, &tag) && tag == tag_value;
}

// An absent element is a success that leaves cbs and out untouched. Once the tag matches, a broken
// element is a failure, not an absence.
int CBS_get_optional_asn1(CBS* cbs, CBS* out, int* out_present, CBS_ASN1_TAG tag) {
  const int present = CBS_peek_asn1_tag(cbs, tag);
  if (present && !CBS_get_asn1(cbs, out, tag)) {
    return 0;
  }
  if (out_present != nullptr) {
    *out_present = present;
  }
  return 1;
}

int CBS_get_asn1_bool(CBS* cbs, int* out) {
  CBS contents;
  uint8_t value;
  // Other nonzero values, such as 01, are refused because DER writes true only as ff.
  if (!CBS_get_asn1(cbs, &contents, CBS_ASN1_BOOLEAN) || CBS_len(&contents) != 1 ||
      !CBS_get_u8(&contents, &value) || (value != 0x00 && value != 0xff)) {
    return 0;
  }
  *out = value != 0;
  return 1;
}

// Empty contents are refused. The sign is stored before the minimality check, so it may be set
// even when the result is 0.
int CBS_is_valid_asn1_integer(const CBS* cbs, int* out_is_negative) {
  CBS copy = *cbs;
  uint8_t first;
  uint8_t second;
  if (!CBS_get_u8(&copy, &first)) {
    return 0;
  }
  if (out_is_negative != nullptr) {
    *out_is_negative = (first & 0x80) != 0;
  }
  // A single octet has nothing to repeat, so it is minimal.
  if (!CBS_get_u8(&copy, &second)) {
    return 1;
  }
  // A leading octet that only repeats the sign of the next is not minimal.
  const bool redundant_zero = first == 0x00 && (second & 0x80) == 0;
  // ff 80 is refused because 80 alone is already -128, but ff 7f is -129 and needs both octets.
  // Likewise 00 7f is refused and 00 80 accepted.
  const bool redundant_ones = first == 0xff && (second & 0x80) != 0;
  return !redundant_zero && !redundant_ones;
}

int CBS_is_unsigned_asn1_integer(const CBS* cbs) {
  int is_negative;
  return CBS_is_valid_asn1_integer(cbs, &is_negative) && !is_negative;
}

int CBS_get_asn1_uint64(CBS* cbs, uint64_t* out) {
  CBS contents;
  int is_negative;
  if (!read_integer_contents(cbs, &contents, &is_negative) || is_negative) {
    return 0;
  }
  uint64_t value = 0;
  uint8_t octet;
  while (CBS_get_u8(&contents, &octet)) {
    // Another octet would push the top one out. A leading 00 does no harm, so 00 followed by eight
    // ff octets still gives the largest 64-bit value.
    if ((value >> 56) != 0) {
      return 0;
    }
    value = (value << 8) | octet;
  }
  *out = value;
  return 1;
}

int CBS_get_asn1_int64(CBS* cbs, int64_t* out) {
  CBS contents;
  int is_negative;
  // Since the contents are minimal, more than eight octets cannot fit in an int64_t.
  if (!read_integer_contents(cbs, &contents, &is_negative) || CBS_len(&contents) > 8) {
    return 0;
  }
  // Starting from all ones extends the sign of short negative numbers: the single octet fe becomes
  // -2.
  uint64_t value = is_negative ? ~uint64_t{0} : 0;
  uint8_t octet;
  while (CBS_get_u8(&contents, &octet)) {
    value = (value << 8) | octet;
  }
  *out = static_cast<int64_t>(value);
  return 1;
}
