// Feeds arbitrary bytes to the DHParameter reader. Parameters it accepts
// must write back as exactly the bytes it consumed, except that the writer
// leaves out a privateValueLength of 0, which the reader accepts when it is
// written out: then the written parameters must read back as the same.
#include <qiz-lc/bn.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include <cstring>

#include "crypto/qiz-lc/crypto/rsa_extra/tests/fuzz_check.hpp"

namespace {

using qiz_lc_rsa_fuzz::check;

constexpr std::uint8_t kZeroLength[] = {0x02, 0x01, 0x00};

bool ends_with_zero_length(const std::uint8_t* data, std::size_t consumed) {
  return consumed >= sizeof kZeroLength &&
         std::memcmp(data + consumed - sizeof kZeroLength, kZeroLength, sizeof kZeroLength) == 0;
}

void check_writes_back(const DH* dh, const std::uint8_t* data, std::size_t consumed) {
  if (!ends_with_zero_length(data, consumed)) {
    qiz_lc_rsa_fuzz::check_remarshals(data, consumed, [dh](CBB* cbb) { return DH_marshal_parameters(cbb, dh) == 1; });
    return;
  }
  CBB cbb;
  std::uint8_t* written = nullptr;
  std::size_t written_len = 0;
  check(CBB_init(&cbb, 0) && DH_marshal_parameters(&cbb, dh) && CBB_finish(&cbb, &written, &written_len));
  CBS again;
  CBS_init(&again, written, written_len);
  DH* reread = DH_parse_parameters(&again);
  check(reread != nullptr && CBS_len(&again) == 0);
  check(BN_cmp(DH_get0_p(reread), DH_get0_p(dh)) == 0 && BN_cmp(DH_get0_g(reread), DH_get0_g(dh)) == 0);
  qiz_lc_rsa_fuzz::check_remarshals(written, written_len,
                                    [reread](CBB* out) { return DH_marshal_parameters(out, reread) == 1; });
  DH_free(reread);
  OPENSSL_free(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  DH* dh = DH_parse_parameters(&cbs);
  if (dh != nullptr) {
    check_writes_back(dh, data, size - CBS_len(&cbs));
  }
  DH_free(dh);
  ERR_clear_error();
  return 0;
}
