// Feeds arbitrary bytes to the TLS 1.3 AES-GCM nonce-state reader. A refused
// input must leave the state exactly as it was; an accepted one must be the
// DER the writer produces for the state it stored.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qiz-lc/aead.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/internal.hpp"

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// The serialised state; the caller frees it.
std::uint8_t* serialize(const EVP_AEAD_CTX* ctx, size_t* len) {
  CBB cbb;
  check(CBB_init(&cbb, 0));
  check(ctx->aead->serialize_state(ctx, &cbb));
  std::uint8_t* out;
  check(CBB_finish(&cbb, &out, len));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::uint8_t kKey[16] = {1, 2, 3};
  static const std::uint8_t kNonce[12] = {4, 5, 6};
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_zero(&ctx);
  check(EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm_tls13(), kKey, sizeof kKey, 0));
  std::uint8_t tag[16];
  size_t tag_len;
  check(EVP_AEAD_CTX_seal_scatter(&ctx, nullptr, tag, &tag_len, sizeof tag, kNonce, sizeof kNonce, nullptr, 0,
                                  nullptr, 0, nullptr, 0));
  size_t before_len;
  std::uint8_t* before = serialize(&ctx, &before_len);

  CBS cbs;
  CBS_init(&cbs, data, size);
  const int accepted = ctx.aead->deserialize_state(&ctx, &cbs);
  size_t after_len;
  std::uint8_t* after = serialize(&ctx, &after_len);
  if (accepted) {
    const size_t consumed = size - CBS_len(&cbs);
    check(after_len == consumed && std::memcmp(after, data, consumed) == 0);
  } else {
    check(after_len == before_len && std::memcmp(after, before, before_len) == 0);
  }
  OPENSSL_free(before);
  OPENSSL_free(after);
  EVP_AEAD_CTX_cleanup(&ctx);
  ERR_clear_error();
  return 0;
}
