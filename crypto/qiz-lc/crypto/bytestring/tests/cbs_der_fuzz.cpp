// Walks arbitrary input as DER. Whatever the strict reader accepts must
// re-encode to exactly the same bytes, since DER has one encoding per value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

namespace {

constexpr int kMaxDepth = 64;

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check_reencodes(const CBS& element, CBS_ASN1_TAG tag, size_t header_len) {
  CBB cbb;
  CBB contents;
  check(CBB_init(&cbb, 0));
  check(CBB_add_asn1(&cbb, &contents, tag));
  check(CBB_add_bytes(&contents, CBS_data(&element) + header_len, CBS_len(&element) - header_len));
  uint8_t* out;
  size_t len;
  check(CBB_finish(&cbb, &out, &len));
  check(len == CBS_len(&element) && std::memcmp(out, CBS_data(&element), len) == 0);
  OPENSSL_free(out);
}

void check_scalars(const CBS& element, CBS_ASN1_TAG tag) {
  CBS copy = element;
  uint64_t u;
  if (tag == CBS_ASN1_INTEGER && CBS_get_asn1_uint64(&copy, &u)) {
    CBB cbb;
    check(CBB_init(&cbb, 0));
    check(CBB_add_asn1_uint64(&cbb, u));
    uint8_t* out;
    size_t len;
    check(CBB_finish(&cbb, &out, &len));
    check(len == CBS_len(&element) && std::memcmp(out, CBS_data(&element), len) == 0);
    OPENSSL_free(out);
  }
  copy = element;
  int64_t i;
  (void)CBS_get_asn1_int64(&copy, &i);
  copy = element;
  int b;
  (void)CBS_get_asn1_bool(&copy, &b);
}

void walk(CBS input, int depth) {
  while (CBS_len(&input) > 0) {
    const bool peeked_sequence = CBS_peek_asn1_tag(&input, CBS_ASN1_SEQUENCE);
    CBS element;
    CBS_ASN1_TAG tag;
    size_t header_len;
    if (!CBS_get_any_asn1_element(&input, &element, &tag, &header_len)) {
      return;
    }
    check(peeked_sequence == (tag == CBS_ASN1_SEQUENCE));
    check_reencodes(element, tag, header_len);
    check_scalars(element, tag);
    if ((tag & CBS_ASN1_CONSTRUCTED) != 0 && depth < kMaxDepth) {
      CBS contents = element;
      check(CBS_skip(&contents, header_len));
      walk(contents, depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CBS input;
  CBS_init(&input, data, size);
  walk(input, 0);
  ERR_clear_error();
  return 0;
}
