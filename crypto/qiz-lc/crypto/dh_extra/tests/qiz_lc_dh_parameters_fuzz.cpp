// Feeds arbitrary bytes to the DHParameter reader. Parameters it accepts
// must write back as exactly the bytes it consumed.
#include <qiz-lc/dh.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/rsa_extra/tests/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  DH* dh = DH_parse_parameters(&cbs);
  if (dh != nullptr) {
    qiz_lc_rsa_fuzz::check_remarshals(data, size - CBS_len(&cbs),
                                      [dh](CBB* cbb) { return DH_marshal_parameters(cbb, dh) == 1; });
  }
  DH_free(dh);
  ERR_clear_error();
  return 0;
}
