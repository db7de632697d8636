// Feeds arbitrary bytes to the DER INTEGER reader. Whatever it accepts must
// be written back by the marshaller as exactly the bytes it consumed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  BIGNUM* bn = BN_new();
  check(bn != nullptr);
  if (BN_parse_asn1_unsigned(&cbs, bn)) {
    const size_t consumed = size - CBS_len(&cbs);
    CBB cbb;
    check(CBB_init(&cbb, 0));
    check(BN_marshal_asn1(&cbb, bn));
    check(CBB_len(&cbb) == consumed && std::memcmp(CBB_data(&cbb), data, consumed) == 0);
    CBB_cleanup(&cbb);
  }
  BN_free(bn);
  ERR_clear_error();
  return 0;
}
