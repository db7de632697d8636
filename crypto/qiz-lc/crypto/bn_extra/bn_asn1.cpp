// Non-negative numbers as DER INTEGERs, as keys and parameters carry them.
#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>

int BN_parse_asn1_unsigned(CBS* cbs, BIGNUM* ret) {
  CBS child;
  int is_negative = 0;
  if (!CBS_get_asn1(cbs, &child, CBS_ASN1_INTEGER) ||
      !CBS_is_valid_asn1_integer(&child, &is_negative)) {
    OPENSSL_PUT_ERROR(BN, BN_R_BAD_ENCODING);
    return 0;
  }
  if (is_negative) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  return BN_bin2bn(CBS_data(&child), CBS_len(&child), ret) != nullptr;
}

int BN_marshal_asn1(CBB* cbb, const BIGNUM* bn) {
  if (BN_is_negative(bn)) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  CBB child;
  // A leading zero byte keeps a set top bit from reading as a sign; zero
  // itself is that one byte.
  const bool leading_zero = BN_num_bits(bn) % 8 == 0;
  if (!CBB_add_asn1(cbb, &child, CBS_ASN1_INTEGER) ||
      (leading_zero && !CBB_add_u8(&child, 0x00)) ||
      !BN_bn2cbb_padded(&child, BN_num_bytes(bn), bn) || !CBB_flush(cbb)) {
    OPENSSL_PUT_ERROR(BN, BN_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

int BN_bn2cbb_padded(CBB* out, size_t len, const BIGNUM* in) {
  uint8_t* ptr = nullptr;
  return CBB_add_space(out, &ptr, len) && BN_bn2bin_padded(ptr, len, in);
}
