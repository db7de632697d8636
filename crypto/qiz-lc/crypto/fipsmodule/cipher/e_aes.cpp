// The AES-GCM AEAD records: plain AES-128/256-GCM, and the TLS 1.2 and
// TLS 1.3 pairs whose sealing refuses nonces that do not increase. Opening
// is shared by all six and applies no nonce rule.
#include <cstring>

#include <qiz-lc/aead.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/gcm.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/internal.hpp"

namespace {

using namespace qiz::lc::gcm;

constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kTlsNonceBytes = 12;
constexpr std::uint64_t kTls13StateVersion = 1;

struct AesGcmState {
  AES_KEY ks;
  GCM128_KEY gcm_key;
  qiz::lc::aes::Ctr32Fn ctr;
};

struct AesGcmTls12State {
  AesGcmState gcm;
  std::uint64_t min_next_nonce;
};

struct AesGcmTls13State {
  AesGcmState gcm;
  std::uint64_t min_next_nonce;
  std::uint64_t mask;
  std::uint8_t first;
};

static_assert(sizeof(AesGcmTls13State) <= sizeof(EVP_AEAD_CTX_STATE));
static_assert(alignof(AesGcmTls13State) <= alignof(EVP_AEAD_CTX_STATE));

// The method state lives inline in the context; seals of the TLS records
// advance their nonce state through a const context, as the interface has it.
template <typename State>
State* state_of(const EVP_AEAD_CTX* ctx) {
  return reinterpret_cast<State*>(const_cast<std::uint8_t*>(ctx->state.opaque));
}

int aes_gcm_init_key(AesGcmState* st, std::uint8_t* out_tag_len, const std::uint8_t* key, std::size_t key_len,
                     std::size_t tag_len) {
  if (key_len != 16 && key_len != 24 && key_len != 32) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_KEY_LENGTH);
    return 0;
  }
  if (tag_len == EVP_AEAD_DEFAULT_TAG_LENGTH) {
    tag_len = kTagBytes;
  }
  if (tag_len > kTagBytes) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TAG_TOO_LARGE);
    return 0;
  }
  st->ctr = aes_ctr_set_key(&st->ks, &st->gcm_key, nullptr, key, key_len);
  *out_tag_len = static_cast<std::uint8_t>(tag_len);
  return 1;
}

int aes_gcm_seal(const AesGcmState* st, std::size_t tag_len, std::uint8_t* out, std::uint8_t* out_tag,
                 std::size_t* out_tag_len, std::size_t max_out_tag_len, const std::uint8_t* nonce,
                 std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in,
                 std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len) {
  if (extra_in_len + tag_len < tag_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    return 0;
  }
  if (nonce_len == 0) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  ScopedGcmContext gcm(st->gcm_key);
  GCM128_CONTEXT* ctx = gcm.get();
  CRYPTO_gcm128_setiv(ctx, &st->ks, nonce, nonce_len);
  if (!CRYPTO_gcm128_aad(ctx, ad, ad_len) ||
      !CRYPTO_gcm128_encrypt_ctr32(ctx, &st->ks, in, out, in_len, st->ctr) ||
      !CRYPTO_gcm128_encrypt_ctr32(ctx, &st->ks, extra_in, out_tag, extra_in_len, st->ctr)) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  CRYPTO_gcm128_tag(ctx, out_tag + extra_in_len, tag_len);
  *out_tag_len = extra_in_len + tag_len;
  return 1;
}

int aead_aes_gcm_init(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
  return aes_gcm_init_key(state_of<AesGcmState>(ctx), &ctx->tag_len, key, key_len, tag_len);
}

void aead_aes_gcm_cleanup(EVP_AEAD_CTX* ctx) { OPENSSL_cleanse(&ctx->state, sizeof ctx->state); }

int aead_aes_gcm_seal_scatter(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag,
                              std::size_t* out_tag_len, std::size_t max_out_tag_len, const std::uint8_t* nonce,
                              std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                              const std::uint8_t* extra_in, std::size_t extra_in_len, const std::uint8_t* ad,
                              std::size_t ad_len) {
  return aes_gcm_seal(state_of<AesGcmState>(ctx), ctx->tag_len, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                      nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len);
}

int aead_aes_gcm_open_gather(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce,
                             std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
                             const std::uint8_t* in_tag, std::size_t in_tag_len, const std::uint8_t* ad,
                             std::size_t ad_len) {
  const AesGcmState* st = state_of<AesGcmState>(ctx);
  if (nonce_len == 0) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE_SIZE);
    return 0;
  }
  if (in_tag_len != ctx->tag_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  ScopedGcmContext gcm(st->gcm_key);
  GCM128_CONTEXT* gctx = gcm.get();
  CRYPTO_gcm128_setiv(gctx, &st->ks, nonce, nonce_len);
  if (!CRYPTO_gcm128_aad(gctx, ad, ad_len) || !CRYPTO_gcm128_decrypt_ctr32(gctx, &st->ks, in, out, in_len, st->ctr)) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
    return 0;
  }
  if (!CRYPTO_gcm128_finish(gctx, in_tag, in_tag_len)) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    return 0;
  }
  return 1;
}

// The last eight bytes of a 12-byte TLS nonce, or a pushed 121.
bool tls_nonce_counter(const std::uint8_t* nonce, std::size_t nonce_len, std::uint64_t* out) {
  if (nonce_len != kTlsNonceBytes) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_NONCE_SIZE);
    return false;
  }
  *out = qiz::lc::load_be<std::uint64_t>(nonce + 4);
  return true;
}

// A sealing sequence number must be at least min_next_nonce and leave room
// for one more.
bool admit_sequence(std::uint64_t sequence, std::uint64_t min_next_nonce) {
  if (sequence == UINT64_MAX || sequence < min_next_nonce) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_INVALID_NONCE);
    return false;
  }
  return true;
}

int aead_aes_gcm_tls12_init(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
  AesGcmTls12State* st = state_of<AesGcmTls12State>(ctx);
  st->min_next_nonce = 0;
  return aes_gcm_init_key(&st->gcm, &ctx->tag_len, key, key_len, tag_len);
}

// TLS 1.2: the nonce's counter never goes down.
bool tls12_admit(AesGcmTls12State* st, const std::uint8_t* nonce, std::size_t nonce_len) {
  std::uint64_t counter;
  if (!tls_nonce_counter(nonce, nonce_len, &counter) || !admit_sequence(counter, st->min_next_nonce)) {
    return false;
  }
  st->min_next_nonce = counter + 1;
  return true;
}

int aead_aes_gcm_tls13_init(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len) {
  AesGcmTls13State* st = state_of<AesGcmTls13State>(ctx);
  st->min_next_nonce = 0;
  st->mask = 0;
  st->first = 1;
  return aes_gcm_init_key(&st->gcm, &ctx->tag_len, key, key_len, tag_len);
}

// TLS 1.3: the sequence number, the nonce XOR the first nonce, strictly
// increases. State changes only when the nonce is admitted.
bool tls13_admit(AesGcmTls13State* st, const std::uint8_t* nonce, std::size_t nonce_len) {
  std::uint64_t value;
  if (!tls_nonce_counter(nonce, nonce_len, &value)) {
    return false;
  }
  // The first nonce fixes the mask: its sequence number is 0.
  const std::uint64_t mask = st->first ? value : st->mask;
  const std::uint64_t sequence = value ^ mask;
  if (!admit_sequence(sequence, st->min_next_nonce)) {
    return false;
  }
  st->mask = mask;
  st->first = 0;
  st->min_next_nonce = sequence + 1;
  return true;
}

// A TLS record's seal: its nonce rule, then the plain seal.
template <typename State, bool (*kAdmit)(State*, const std::uint8_t*, std::size_t)>
int tls_seal_scatter(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag, std::size_t* out_tag_len,
                     std::size_t max_out_tag_len, const std::uint8_t* nonce, std::size_t nonce_len,
                     const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in,
                     std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len) {
  State* st = state_of<State>(ctx);
  if (!kAdmit(st, nonce, nonce_len)) {
    return 0;
  }
  return aes_gcm_seal(&st->gcm, ctx->tag_len, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len, in,
                      in_len, extra_in, extra_in_len, ad, ad_len);
}

int aead_aes_gcm_tls13_serialize_state(const EVP_AEAD_CTX* ctx, CBB* cbb) {
  const AesGcmTls13State* st = state_of<AesGcmTls13State>(ctx);
  CBB seq;
  if (!CBB_add_asn1(cbb, &seq, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&seq, kTls13StateVersion) ||
      !CBB_add_asn1_uint64(&seq, st->min_next_nonce) || !CBB_add_asn1_uint64(&seq, st->mask) ||
      !CBB_add_asn1_bool(&seq, st->first ? 1 : 0) || !CBB_flush(cbb)) {
    OPENSSL_PUT_ERROR(CIPHER, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  return 1;
}

// Reads every field before storing any, so a refused blob leaves the nonce
// state as it was: a partial store could lower min_next_nonce and admit a
// used nonce again.
int aead_aes_gcm_tls13_deserialize_state(const EVP_AEAD_CTX* ctx, CBS* cbs) {
  CBS seq;
  std::uint64_t version;
  std::uint64_t min_next_nonce;
  std::uint64_t mask;
  int first;
  if (!CBS_get_asn1(cbs, &seq, CBS_ASN1_SEQUENCE) || !CBS_get_asn1_uint64(&seq, &version) ||
      version != kTls13StateVersion || !CBS_get_asn1_uint64(&seq, &min_next_nonce) ||
      !CBS_get_asn1_uint64(&seq, &mask) || !CBS_get_asn1_bool(&seq, &first) || CBS_len(&seq) != 0) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_SERIALIZATION_INVALID_STATE);
    return 0;
  }
  AesGcmTls13State* st = state_of<AesGcmTls13State>(ctx);
  st->min_next_nonce = min_next_nonce;
  st->mask = mask;
  st->first = first ? 1 : 0;
  return 1;
}

enum class Variant { kPlain, kTls12, kTls13 };

struct RecordShape {
  std::uint8_t key_len;
  std::uint16_t aead_id;
  Variant variant;
};

void fill_record(EVP_AEAD* aead, const RecordShape& shape) {
  std::memset(aead, 0, sizeof *aead);
  aead->key_len = shape.key_len;
  aead->nonce_len = kTlsNonceBytes;
  aead->overhead = kTagBytes;
  aead->max_tag_len = kTagBytes;
  aead->aead_id = shape.aead_id;
  aead->seal_scatter_supports_extra_in = 1;
  aead->cleanup = aead_aes_gcm_cleanup;
  aead->open_gather = aead_aes_gcm_open_gather;
  switch (shape.variant) {
    case Variant::kPlain:
      aead->init = aead_aes_gcm_init;
      aead->seal_scatter = aead_aes_gcm_seal_scatter;
      aead->copy = qiz::lc::aead_copy_state;
      break;
    case Variant::kTls12:
      aead->init = aead_aes_gcm_tls12_init;
      aead->seal_scatter = tls_seal_scatter<AesGcmTls12State, tls12_admit>;
      break;
    case Variant::kTls13:
      aead->init = aead_aes_gcm_tls13_init;
      aead->seal_scatter = tls_seal_scatter<AesGcmTls13State, tls13_admit>;
      aead->serialize_state = aead_aes_gcm_tls13_serialize_state;
      aead->deserialize_state = aead_aes_gcm_tls13_deserialize_state;
      break;
  }
}

// One record and one once-control per shape, so filling one never waits
// for another.
template <std::uint8_t KeyLen, std::uint16_t Id, Variant V>
const EVP_AEAD* record() {
  static EVP_AEAD aead;
  static CRYPTO_once_t once = CRYPTO_ONCE_INIT;
  CRYPTO_once(&once, [] { fill_record(&aead, RecordShape{KeyLen, Id, V}); });
  return &aead;
}

}  // namespace

const EVP_AEAD* EVP_aead_aes_128_gcm(void) { return record<16, 16, Variant::kPlain>(); }
const EVP_AEAD* EVP_aead_aes_256_gcm(void) { return record<32, 18, Variant::kPlain>(); }
const EVP_AEAD* EVP_aead_aes_128_gcm_tls12(void) { return record<16, 21, Variant::kTls12>(); }
const EVP_AEAD* EVP_aead_aes_256_gcm_tls12(void) { return record<32, 22, Variant::kTls12>(); }
const EVP_AEAD* EVP_aead_aes_128_gcm_tls13(void) { return record<16, 23, Variant::kTls13>(); }
const EVP_AEAD* EVP_aead_aes_256_gcm_tls13(void) { return record<32, 24, Variant::kTls13>(); }
