// Sets arbitrary ML-DSA-44 private keys of the exact length: a refused key
// leaves the key object as it was, an accepted one carries the public key
// the check recomputes and no seed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/pqdsa.h>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PQDSA* set = PQDSA_find_dsa_by_nid(NID_MLDSA44);
  if (size != set->private_key_len) {
    return 0;
  }
  PQDSA_KEY* key = PQDSA_KEY_new();
  check(key != nullptr && PQDSA_KEY_init(key, set) == 1);
  const std::uint8_t* old_private_key = key->private_key;
  CBS cbs;
  CBS_init(&cbs, data, size);
  if (PQDSA_KEY_set_raw_private_key(key, &cbs) == 1) {
    check(std::memcmp(key->private_key, data, size) == 0 && key->seed == nullptr);
    std::uint8_t public_key[1312];
    check(set->method->public_from_private(public_key, data) == 1);
    check(std::memcmp(public_key, key->public_key, sizeof public_key) == 0);
  } else {
    check(ERR_GET_REASON(ERR_peek_last_error()) == EVP_R_DECODE_ERROR);
    check(key->private_key == old_private_key);
  }
  ERR_clear_error();
  PQDSA_KEY_free(key);
  return 0;
}
