// Feeds arbitrary bytes to the Dss-Sig-Value reader. A signature it accepts
// must write back as exactly the bytes it consumed.
#include <qiz-lc/dsa.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/rsa_extra/tests/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  DSA_SIG* sig = DSA_SIG_parse(&cbs);
  if (sig != nullptr) {
    qiz_lc_rsa_fuzz::check_remarshals(data, size - CBS_len(&cbs),
                                      [sig](CBB* cbb) { return DSA_SIG_marshal(cbb, sig) == 1; });
  }
  DSA_SIG_free(sig);
  ERR_clear_error();
  return 0;
}
