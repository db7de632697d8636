// Feeds arbitrary bytes to the Dss-Parms reader. Parameters it accepts must
// write back as exactly the bytes it consumed.
#include <qiz-lc/dsa.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/rsa_extra/tests/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  DSA* dsa = DSA_parse_parameters(&cbs);
  if (dsa != nullptr) {
    qiz_lc_rsa_fuzz::check_remarshals(data, size - CBS_len(&cbs),
                                      [dsa](CBB* cbb) { return DSA_marshal_parameters(cbb, dsa) == 1; });
  }
  DSA_free(dsa);
  ERR_clear_error();
  return 0;
}
