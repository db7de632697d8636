// DER writing on top of the builder.
#include <qiz-lc/bytestring.h>

#include "crypto/qiz-lc/crypto/bytestring/internal.hpp"

namespace {

constexpr CBS_ASN1_TAG kCbbHighTagNumberForm = 0x1f;

// Writes 7-bit groups, highest first, with the top bit set on all but the last: 201 becomes 81 49.
// Zero would write nothing, but the caller passes numbers from 31 up.
bool add_base128(CBB* cbb, CBS_ASN1_TAG number) {
  int groups = 0;
  for (CBS_ASN1_TAG rest = number; rest != 0; rest >>= 7) {
    ++groups;
  }
  for (int i = groups - 1; i >= 0; --i) {
    uint8_t group = (number >> (7 * i)) & 0x7f;
    if (i != 0) {
      group |= 0x80;
    }
    if (!CBB_add_u8(cbb, group)) {
      return false;
    }
  }
  return true;
}

bool add_identifier(CBB* cbb, CBS_ASN1_TAG tag) {
  // The class and constructed bits sit at the top of the tag value and move down to the top three
  // bits of the octet.
  const auto leading = static_cast<uint8_t>((tag >> CBS_ASN1_TAG_SHIFT) & 0xe0);
  const CBS_ASN1_TAG number = tag & CBS_ASN1_TAG_NUMBER_MASK;
  if (number < kCbbHighTagNumberForm) {
    return CBB_add_u8(cbb, static_cast<uint8_t>(leading | number));
  }
  return CBB_add_u8(cbb, static_cast<uint8_t>(leading | kCbbHighTagNumberForm)) && add_base128(cbb, number);
}

// Writes the shortest big-endian form: 0x80 gives 00 80 and 0x0100 gives 01 00. Zero never starts
// the loop's output, so the last line supplies its single octet.
bool add_uint64_contents(CBB* contents, uint64_t value) {
  bool started = false;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto octet = static_cast<uint8_t>(value >> shift);
    if (!started) {
      if (octet == 0) {
        continue;
      }
      // A set top bit would read as negative.
      if ((octet & 0x80) != 0 && !CBB_add_u8(contents, 0)) {
        return false;
      }
      started = true;
    }
    if (!CBB_add_u8(contents, octet)) {
      return false;
    }
  }
  return started || CBB_add_u8(contents, 0);
}

}  // namespace

// The flush closes an earlier child before the new identifier is appended after it.
int CBB_add_asn1(CBB* cbb, CBB* out_contents, CBS_ASN1_TAG tag) {
  return CBB_flush(cbb) && add_identifier(cbb, tag) &&
         qiz::lc::bytestring::add_child(cbb, out_contents);
}

int CBB_add_asn1_uint64_with_tag(CBB* cbb, uint64_t value, CBS_ASN1_TAG tag) {
  CBB contents;
  if (!CBB_add_asn1(cbb, &contents, tag) || !add_uint64_contents(&contents, value)) {
    // contents is a local, so the parent must drop its pointer to it before returning.
    qiz::lc::bytestring::fail(cbb);
    return 0;
  }
  // Closes contents while it is still in scope.
  return CBB_flush(cbb);
}

int CBB_add_asn1_uint64(CBB* cbb, uint64_t value) {
  return CBB_add_asn1_uint64_with_tag(cbb, value, CBS_ASN1_INTEGER);
}

// DER has one encoding of true, so any nonzero value is written as ff.
int CBB_add_asn1_bool(CBB* cbb, int value) {
  CBB contents;
  if (!CBB_add_asn1(cbb, &contents, CBS_ASN1_BOOLEAN) ||
      !CBB_add_u8(&contents, value != 0 ? 0xff : 0x00)) {
    qiz::lc::bytestring::fail(cbb);
    return 0;
  }
  return CBB_flush(cbb);
}
