// HKDF extract and expand on the HMAC context, with every intermediate
// wiped before returning.
#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/hkdf.h>
#include <qiz-lc/hmac.h>
#include <qiz-lc/mem.h>

#include <algorithm>
#include <cstring>

namespace {

// Extract is one HMAC of the secret keyed by the salt; expand chains HMAC blocks keyed by the
// result until the output is full; HKDF runs one after the other. Functions return 1 on success,
// or 0 with an error queued. Extendable-output digests are refused before any HMAC work.
bool digest_is_xof(const EVP_MD* digest) { return (EVP_MD_flags(digest) & EVP_MD_FLAG_XOF) != 0; }

// The block counter is a single byte that starts at 1, so 255 blocks is the limit: 8160 bytes with
// SHA-256.
constexpr std::size_t kMaxBlocks = 255;

}  // namespace

int HKDF_extract(uint8_t* out_key, size_t* out_len, const EVP_MD* digest, const uint8_t* secret, size_t secret_len,
                 const uint8_t* salt, size_t salt_len) {
  if (digest_is_xof(digest)) {
    OPENSSL_PUT_ERROR(HKDF, HKDF_R_EXTENDABLE_OUTPUT_DIGEST);
    return 0;
  }
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  unsigned len = 0;
  const bool ok = HMAC_Init_ex(&ctx, salt, salt_len, digest, nullptr) && HMAC_Update(&ctx, secret, secret_len) &&
                  HMAC_Final(&ctx, out_key, &len);
  HMAC_CTX_cleanup(&ctx);
  if (!ok) {
    // The wipe covers a full digest, so out_key needs that much room even when the call fails.
    // *out_len is not written in that case.
    OPENSSL_cleanse(out_key, EVP_MD_size(digest));
    OPENSSL_PUT_ERROR(HKDF, ERR_R_HMAC_LIB);
    return 0;
  }
  *out_len = len;
  return 1;
}

int HKDF_expand(uint8_t* out, size_t out_len, const EVP_MD* digest, const uint8_t* prk, size_t prk_len,
                const uint8_t* info, size_t info_len) {
  if (digest_is_xof(digest)) {
    OPENSSL_PUT_ERROR(HKDF, HKDF_R_EXTENDABLE_OUTPUT_DIGEST);
    return 0;
  }
  const std::size_t digest_len = EVP_MD_size(digest);
  // The first test catches a wrapped sum before the rounded-up division relies on it. With a
  // 32-byte digest, 8160 bytes give 255 blocks and pass; 8161 give 256 and fail.
  if (out_len + digest_len < out_len || (out_len + digest_len - 1) / digest_len > kMaxBlocks) {
    OPENSSL_PUT_ERROR(HKDF, HKDF_R_OUTPUT_TOO_LARGE);
    return 0;
  }
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  uint8_t block[EVP_MAX_MD_SIZE];
  bool ok = HMAC_Init_ex(&ctx, prk, prk_len, digest, nullptr);
  // A zero out_len skips the loop and succeeds with nothing written.
  for (std::size_t done = 0, i = 1; ok && done < out_len; ++i) {
    const auto counter = static_cast<uint8_t>(i);
    unsigned block_len = 0;
    // The first block has no predecessor and uses the context as just keyed. Later ones restart it
    // with the same key (null key and digest) and feed in the previous block before HMAC_Final
    // overwrites it.
    ok = (i == 1 || (HMAC_Init_ex(&ctx, nullptr, 0, nullptr, nullptr) && HMAC_Update(&ctx, block, digest_len))) &&
         HMAC_Update(&ctx, info, info_len) && HMAC_Update(&ctx, &counter, 1) &&
         HMAC_Final(&ctx, block, &block_len) && block_len == digest_len;
    if (ok) {
      // The last block may be cut short: 42 bytes with SHA-256 are taken as 32 and then 10.
      const std::size_t take = std::min(digest_len, out_len - done);
      std::memcpy(out + done, block, take);
      done += take;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  HMAC_CTX_cleanup(&ctx);
  if (!ok) {
    OPENSSL_PUT_ERROR(HKDF, ERR_R_HMAC_LIB);
    // Earlier blocks may already have been copied out, so the whole output is cleared.
    OPENSSL_cleanse(out, out_len);
    return 0;
  }
  return 1;
}

int HKDF(uint8_t* out, size_t out_len, const EVP_MD* digest, const uint8_t* secret, size_t secret_len,
         const uint8_t* salt, size_t salt_len, const uint8_t* info, size_t info_len) {
  if (digest_is_xof(digest)) {
    OPENSSL_PUT_ERROR(HKDF, HKDF_R_EXTENDABLE_OUTPUT_DIGEST);
    return 0;
  }
  uint8_t prk[EVP_MAX_MD_SIZE];
  size_t prk_len = 0;
  // If extract fails, expand is not run and out is left untouched.
  const int result = HKDF_extract(prk, &prk_len, digest, secret, secret_len, salt, salt_len) &&
                     HKDF_expand(out, out_len, digest, prk, prk_len, info, info_len);
  OPENSSL_cleanse(prk, sizeof prk);
  return result;
}
