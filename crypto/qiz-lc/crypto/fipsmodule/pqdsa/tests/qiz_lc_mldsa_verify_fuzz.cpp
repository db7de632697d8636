// Verifies arbitrary ML-DSA-44 signatures of the exact length under one
// fixed key: malformed z or hints must be refused without a crash, and no
// input may pass (forging is out of reach).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/pqdsa.h>

namespace {

const PQDSA_KEY* fixed_key() {
  static PQDSA_KEY* key = [] {
    PQDSA_KEY* made = PQDSA_KEY_new();
    const std::uint8_t seed[32] = {1};
    CBS cbs;
    CBS_init(&cbs, seed, sizeof seed);
    if (made == nullptr || PQDSA_KEY_init(made, PQDSA_find_dsa_by_nid(NID_MLDSA44)) != 1 ||
        PQDSA_KEY_set_raw_keypair_from_seed(made, &cbs) != 1) {
      std::abort();
    }
    return made;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PQDSA_KEY* key = fixed_key();
  const std::size_t signature_len = key->pqdsa->signature_len;
  if (size < signature_len) {
    return 0;
  }
  const std::uint8_t* message = data + signature_len;
  if (key->pqdsa->method->verify_with_context(key->public_key, data, signature_len, message, size - signature_len,
                                              nullptr, 0) != 0) {
    std::abort();
  }
  return 0;
}
