// The TLS 1.0 to 1.2 PRF and its P_hash on the HMAC context.
#include <algorithm>
#include <cstring>

#include <qiz-lc/digest.h>
#include <qiz-lc/hmac.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/tls_prf.h>

#include "crypto/qiz-lc/crypto/fipsmodule/tls/internal.hpp"

namespace {

// Borrowed pointers to the three pieces that are hashed back to back as one seed; the buffers must
// stay valid until p_hash returns.
struct Seed {
  const uint8_t* label;
  size_t label_len;
  const uint8_t* seed1;
  size_t seed1_len;
  const uint8_t* seed2;
  size_t seed2_len;
};

bool update_seed(HMAC_CTX* ctx, const Seed& seed) {
  return HMAC_Update(ctx, seed.label, seed.label_len) && HMAC_Update(ctx, seed.seed1, seed.seed1_len) &&
         HMAC_Update(ctx, seed.seed2, seed.seed2_len);
}

// The length check matters because p_hash goes on to use digest_len bytes of the result; a shorter
// MAC would mix in stale bytes.
bool finish_block(HMAC_CTX* ctx, uint8_t* out, std::size_t digest_len) {
  unsigned len = 0;
  return HMAC_Final(ctx, out, &len) && len == digest_len;
}

// Everything P_hash keeps, wiped on every return.
struct PHashState {
  HMAC_CTX keyed{};  // C0: keyed with the secret
  HMAC_CTX block_ctx{};
  HMAC_CTX next_a_ctx{};
  uint8_t a[EVP_MAX_MD_SIZE]{};
  uint8_t block[EVP_MAX_MD_SIZE]{};

  PHashState() = default;
  // The wipe overwrites the contexts as raw bytes, so a member that owned heap memory would lose
  // its pointer here.
  ~PHashState() { OPENSSL_cleanse(this, sizeof *this); }
  PHashState(const PHashState&) = delete;
  PHashState& operator=(const PHashState&) = delete;
};

// A(i) and each output block come from byte copies of the keyed context.
bool p_hash(uint8_t* out, size_t out_len, const EVP_MD* digest, const uint8_t* secret, size_t secret_len,
            const Seed& seed, PHashState& s) {
  const std::size_t digest_len = EVP_MD_size(digest);
  // This computes A(1) = HMAC(secret, seed). The keyed context is only copied from and takes no
  // data itself, so the secret is processed once however long the output is.
  if (!HMAC_Init_ex(&s.keyed, secret, secret_len, digest, nullptr) || !HMAC_CTX_copy_ex(&s.block_ctx, &s.keyed) ||
      !update_seed(&s.block_ctx, seed) || !finish_block(&s.block_ctx, s.a, digest_len)) {
    return false;
  }
  while (true) {
    if (!HMAC_CTX_copy_ex(&s.block_ctx, &s.keyed) || !HMAC_Update(&s.block_ctx, s.a, digest_len)) {
      return false;
    }
    // With <=, an output that ends on a digest boundary needs no extra round: for a 32-byte
    // digest, 64 bytes take two rounds and 100 bytes take four, the last using 4 bytes.
    const bool last = out_len <= digest_len;
    // A(i + 1) = HMAC(A(i)) shares the prefix just absorbed.
    if (!last && !HMAC_CTX_copy_ex(&s.next_a_ctx, &s.block_ctx)) {
      return false;
    }
    if (!update_seed(&s.block_ctx, seed) || !finish_block(&s.block_ctx, s.block, digest_len)) {
      return false;
    }
    const std::size_t take = std::min(digest_len, out_len);
    for (std::size_t i = 0; i < take; ++i) {
      out[i] ^= s.block[i];
    }
    if (last) {
      return true;
    }
    // A(i) may be overwritten only now, after the output block that depends on it is done. The
    // copy was taken before the seed was absorbed, so it finishes as the HMAC of A(i) alone.
    if (!finish_block(&s.next_a_ctx, s.a, digest_len)) {
      return false;
    }
    out += take;
    out_len -= take;
  }
}

}  // namespace

int tls1_P_hash(uint8_t* out, size_t out_len, const EVP_MD* digest, const uint8_t* secret, size_t secret_len,
                const uint8_t* label, size_t label_len, const uint8_t* seed1, size_t seed1_len, const uint8_t* seed2,
                size_t seed2_len) {
  PHashState state;
  return p_hash(out, out_len, digest, secret, secret_len, {label, label_len, seed1, seed1_len, seed2, seed2_len},
                state);
}

int CRYPTO_tls1_prf(const EVP_MD* digest, uint8_t* out, size_t out_len, const uint8_t* secret, size_t secret_len,
                    const uint8_t* label, size_t label_len, const uint8_t* seed1, size_t seed1_len,
                    const uint8_t* seed2, size_t seed2_len) {
  // An empty request succeeds before out or the digest is touched.
  if (out_len == 0) {
    return 1;
  }
  // P_hash XORs into its output, so the buffer must start at zero. It is cleared before the secret
  // and seeds are read, so out must not overlap them.
  std::memset(out, 0, out_len);
  bool ok;
  if (digest == EVP_md5_sha1()) {
    // Rounding the offset down and the length up makes the halves share the middle byte of an odd
    // secret: 47 bytes give two 24-byte parts, 0 to 23 and 23 to 46. An even 48 splits into 24 and
    // 24 with no overlap.
    const size_t half = secret_len / 2;
    const size_t part_len = secret_len - half;
    // The second call XORs P_SHA1 over the P_MD5 bytes already in out, which combines the two
    // without a second buffer.
    ok = tls1_P_hash(out, out_len, EVP_md5(), secret, part_len, label, label_len, seed1, seed1_len, seed2,
                     seed2_len) &&
         tls1_P_hash(out, out_len, EVP_sha1(), secret + half, part_len, label, label_len, seed1, seed1_len, seed2,
                     seed2_len);
  } else {
    ok = tls1_P_hash(out, out_len, digest, secret, secret_len, label, label_len, seed1, seed1_len, seed2,
                     seed2_len);
  }
  if (!ok) {
    // Partial output must not pass for key material.
    OPENSSL_cleanse(out, out_len);
    return 0;
  }
  return 1;
}
