// The ChaCha20-Poly1305 AEAD record (RFC 8439, section 2.8).
#include <cstring>

#include <qiz-lc/aead.h>
#include <qiz-lc/chacha.h>
#include <qiz-lc/cpu.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/poly1305.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/cipher_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/internal.hpp"

namespace qiz::lc::chacha20_poly1305 {

namespace {

constexpr std::size_t kChachaBlockBytes = 64;
// The keystream of one nonce holds 2^32 blocks and block 0 keys Poly1305:
// message bytes (input and extra input together) stop 64 bytes short.
constexpr std::uint64_t kMaxMessageBytes = (std::uint64_t{1} << 38) - 64;

// The raw key is the whole per-key state: there is no schedule to precompute, and the Poly1305 key
// is derived again for each record from the nonce. seal_scatter and open_gather take the context
// as const and just read it.
struct KeyState {
  std::uint8_t key[kKeyBytes];
};
// init writes a KeyState straight into the context's opaque bytes, so it has to fit there; a field
// added to it counts against this bound.
static_assert(sizeof(KeyState) <= sizeof(EVP_AEAD_CTX_STATE));

#if defined(__aarch64__)
// The one-pass routines, whenever Advanced SIMD is there.
bool fused() { return (OPENSSL_armcap & cpucap::kAdvancedSimd) != 0; }
#endif

const KeyState* key_state_of(const EVP_AEAD_CTX* ctx) { return reinterpret_cast<const KeyState*>(ctx->state.opaque); }

// Zeros up to the next multiple of 16 after len bytes.
void pad16(poly1305_state* poly, std::size_t len) {
  // Between 1 and 15 of these bytes are used: 13 bytes of input take 3 zeros, while a multiple of
  // 16, zero included, takes none.
  static const std::uint8_t kZeros[16] = {};
  if (len % 16 != 0) {
    CRYPTO_poly1305_update(poly, kZeros, 16 - len % 16);
  }
}

// Both length checks come before the first write, so a refused call leaves the context as it was.
int init(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
  if (key_len != kKeyBytes) {
    return 0;  // the AEAD layer has already refused it with a record
  }
  if (tag_len == EVP_AEAD_DEFAULT_TAG_LENGTH) {
    tag_len = kTagBytes;
  }
  if (tag_len > kTagBytes) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  std::memcpy(reinterpret_cast<KeyState*>(ctx->state.opaque)->key, key, kKeyBytes);
  // The narrowing loses nothing, since tag_len is at most 16 here.
  ctx->tag_len = static_cast<std::uint8_t>(tag_len);
  return 1;
}

// The context is wiped whole by the AEAD layer.
void cleanup(EVP_AEAD_CTX*) {}

// Encrypts extra_in into out with the keystream that follows in_len bytes of
// main input.
void encrypt_extra(std::uint8_t* out, const std::uint8_t* extra_in, std::size_t extra_in_len, const std::uint8_t* key,
                   const std::uint8_t* nonce, std::size_t in_len) {
  // ChaCha20 XORs its input with the keystream, so encrypting zeros in place leaves the bare
  // keystream here. It is wiped on the way out because it would reveal the extra input.
  std::uint8_t stream[kChachaBlockBytes];
  // Block 0 belongs to Poly1305, so message bytes start in block 1. For in_len 200 the first block
  // is 1 + 3 = 4 and the offset in it is 8, just after the last byte the main input used.
  auto counter = static_cast<std::uint32_t>(1 + in_len / kChachaBlockBytes);
  std::size_t offset = in_len % kChachaBlockBytes;
  // The starting offset applies to the first block alone; later blocks are used from byte 0. The
  // inner loop stops at the end of the block or of the extra input, whichever comes first.
  for (std::size_t done = 0; done < extra_in_len; ++counter, offset = 0) {
    std::memset(stream, 0, sizeof stream);
    CRYPTO_chacha_20(stream, stream, sizeof stream, key, nonce, counter);
    for (; offset < kChachaBlockBytes && done < extra_in_len; ++offset, ++done) {
      out[done] = extra_in[done] ^ stream[offset];
    }
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

// Lays out out_tag as the encrypted extra input followed by the tag. All refusals come before the
// first write to out, out_tag or out_tag_len, so the order of the checks matters to callers that
// pass buffers they expect untouched.
int seal_scatter(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag, std::size_t* out_tag_len,
                 std::size_t max_out_tag_len, const std::uint8_t* nonce, std::size_t nonce_len,
                 const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in, std::size_t extra_in_len,
                 const std::uint8_t* ad, std::size_t ad_len) {
  const std::size_t tag_len = ctx->tag_len;
  // An unsigned sum that wrapped is smaller than either operand. This has to come before the
  // capacity check below, which would otherwise compare against the wrapped value.
  if (extra_in_len + tag_len < tag_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len != kNonceBytes) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  // Extra input past the limit would reach block 0 again, the Poly1305 key.
  if (in_len + extra_in_len < in_len || in_len + extra_in_len >= kMaxMessageBytes) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  const std::uint8_t* key = key_state_of(ctx)->key;
  // The extra input is encrypted before the tag is computed on either path, because the tag covers
  // its ciphertext, read back from out_tag.
  if (extra_in_len > 0) {
    encrypt_extra(out_tag, extra_in, extra_in_len, key, nonce, in_len);
  }
  std::uint8_t tag[kTagBytes];
#if defined(__aarch64__)
  if (fused()) {
    // The counter stays 0 in the record, as the routine derives the Poly1305 key as well as the
    // message keystream.
    auto record = keyed_record<SealRecord>(key, nonce);
    record.extra_ct = out_tag;
    record.extra_ct_len = extra_in_len;
    chacha20_poly1305_seal_asm(out, in, in_len, ad, ad_len, &record);
    // The routine has overwritten the first 16 bytes of record.key with the tag. The other 16
    // still hold key bytes, hence the wipe of the whole record.
    std::memcpy(tag, record.key, kTagBytes);
    OPENSSL_cleanse(&record, sizeof record);
  } else
#endif
  {
    if (in_len > 0) {
      // Encryption starts at block 1 and runs before calc_tag, which authenticates the ciphertext
      // in out.
      CRYPTO_chacha_20(out, in, in_len, key, nonce, 1);
    }
    calc_tag(tag, key, nonce, ad, ad_len, out, in_len, out_tag, extra_in_len);
  }
  // A context with a shorter tag length gets a prefix of the 16-byte tag.
  std::memcpy(out_tag + extra_in_len, tag, tag_len);
  OPENSSL_cleanse(tag, sizeof tag);
  *out_tag_len = extra_in_len + tag_len;
  return 1;
}

// Both paths write plaintext to out before the comparison, so on a return of 0 the caller must not
// use what out holds.
int open_gather(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce, std::size_t nonce_len,
                const std::uint8_t* in, std::size_t in_len, const std::uint8_t* in_tag, std::size_t in_tag_len,
                const std::uint8_t* ad, std::size_t ad_len) {
  if (nonce_len != kNonceBytes) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return 0;
  }
  // The length must equal the one set at init: a correct but shorter prefix of the tag is refused
  // with the same error as a wrong tag.
  if (in_tag_len != ctx->tag_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  if (in_len >= kMaxMessageBytes) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  const std::uint8_t* key = key_state_of(ctx)->key;
  std::uint8_t tag[kTagBytes];
#if defined(__aarch64__)
  if (fused()) {
    auto record = keyed_record<OpenRecord>(key, nonce);
    chacha20_poly1305_open_asm(out, in, in_len, ad, ad_len, &record);
    std::memcpy(tag, record.key, kTagBytes);
    OPENSSL_cleanse(&record, sizeof record);
  } else
#endif
  {
    // The tag is computed before decrypting: out may be in.
    calc_tag(tag, key, nonce, ad, ad_len, in, in_len, nullptr, 0);
    if (in_len > 0) {
      CRYPTO_chacha_20(out, in, in_len, key, nonce, 1);
    }
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies. in_tag_len equals
  // ctx->tag_len by now, so it cannot run past the 16 bytes of tag.
  int match = CRYPTO_memcmp(tag, in_tag, in_tag_len) == 0;
  OPENSSL_cleanse(tag, sizeof tag);
  // Whether the tag matched is public.
  declassify(&match, sizeof match);
  if (!match) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

void fill_record(EVP_AEAD* aead) {
  // Callbacks not assigned below stay null.
  std::memset(aead, 0, sizeof *aead);
  aead->key_len = kKeyBytes;
  aead->nonce_len = kNonceBytes;
  aead->overhead = kTagBytes;
  aead->max_tag_len = kTagBytes;
  aead->aead_id = 5;
  aead->seal_scatter_supports_extra_in = 1;
  aead->init = init;
  aead->cleanup = cleanup;
  aead->seal_scatter = seal_scatter;
  aead->open_gather = open_gather;
  aead->copy = aead_copy_state;
}

}  // namespace

void calc_tag(std::uint8_t tag[kTagBytes], const std::uint8_t key[kKeyBytes], const std::uint8_t nonce[kNonceBytes],
              const std::uint8_t* ad, std::size_t ad_len, const std::uint8_t* ciphertext, std::size_t ciphertext_len,
              const std::uint8_t* extra_ciphertext, std::size_t extra_ciphertext_len) {
  // Encrypting zeros with counter 0 turns this buffer into the first 32 bytes of block 0, the
  // one-time Poly1305 key for this nonce.
  std::uint8_t poly_key[32] = {};
  CRYPTO_chacha_20(poly_key, poly_key, sizeof poly_key, key, nonce, 0);
  poly1305_state poly;
  CRYPTO_poly1305_init(&poly, poly_key);
  CRYPTO_poly1305_update(&poly, ad, ad_len);
  pad16(&poly, ad_len);
  CRYPTO_poly1305_update(&poly, ciphertext, ciphertext_len);
  CRYPTO_poly1305_update(&poly, extra_ciphertext, extra_ciphertext_len);
  // The two ciphertext parts are padded once, after their sum, so the split between them does not
  // affect the tag: 70 and 5 bytes take 5 zeros, just as 75 in one piece do.
  const std::size_t total = ciphertext_len + extra_ciphertext_len;
  pad16(&poly, total);
  std::uint8_t lengths[16];
  // The closing block holds two 64-bit little-endian byte counts, without the padding. They keep
  // inputs apart that would look alike once padded.
  store_le(lengths, std::uint64_t{ad_len});
  store_le(lengths + 8, std::uint64_t{total});
  CRYPTO_poly1305_update(&poly, lengths, sizeof lengths);
  CRYPTO_poly1305_finish(&poly, tag);
  // Poly1305 leaves its state to the caller; neither it nor the one-time key
  // outlives the tag.
  OPENSSL_cleanse(poly, sizeof poly);
  OPENSSL_cleanse(poly_key, sizeof poly_key);
}

}  // namespace qiz::lc::chacha20_poly1305

const EVP_AEAD* EVP_aead_chacha20_poly1305(void) {
  static EVP_AEAD aead;
  static CRYPTO_once_t once = CRYPTO_ONCE_INIT;
  // CRYPTO_once makes concurrent first callers wait until the record is filled. The lambda needs
  // no capture because aead has static storage.
  CRYPTO_once(&once, [] { qiz::lc::chacha20_poly1305::fill_record(&aead); });
  return &aead;
}
