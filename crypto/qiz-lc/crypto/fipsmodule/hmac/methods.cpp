// The table HMAC searches for its digest, in order of expected use.
#include <array>

#include <qiz-lc/digest.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/fipsmodule/hmac/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"

namespace qiz::lc::hmac {
namespace {

// Adapts the typed functions of each hash to the one signature HMAC calls, and finds the set for a
// given digest. The small templates take the hash function as a template argument, so each
// instance is an ordinary function whose address fits the table. merkle_damgard and sha3 assemble
// an entry, build_methods fills the array, and find_methods makes sure that has happened before it
// searches. The cast to the Keccak state works only if the union reserves enough room and
// alignment for it, which is checked here.
static_assert(sizeof(KECCAK1600_CTX) <= sizeof(HMAC_MD_STATE::keccak) &&
              alignof(KECCAK1600_CTX) <= alignof(HMAC_MD_STATE));

// Each state function reached through the union member its hash uses.
template <typename State>
State* as(HMAC_MD_STATE* state) {
  // Union members all start at the union's own address, so no offset is needed. Nothing checks the
  // type: State must be the one that the same entry's init set up.
  return reinterpret_cast<State*>(state);
}

template <typename State, int (*kInit)(State*)>
int init(HMAC_MD_STATE* state) {
  return kInit(as<State>(state));
}

template <typename State, int (*kUpdate)(State*, const void*, size_t)>
int update(HMAC_MD_STATE* state, const void* data, std::size_t len) {
  return kUpdate(as<State>(state), data, len);
}

template <typename State, int (*kFinal)(uint8_t*, State*)>
int final(std::uint8_t* out, HMAC_MD_STATE* state) {
  return kFinal(out, as<State>(state));
}

template <typename State, int (*kFromState)(State*, const uint8_t*, uint64_t)>
int init_from_state(HMAC_MD_STATE* state, const std::uint8_t* h, std::uint64_t bits) {
  return kFromState(as<State>(state), h, bits);
}

template <typename State, int (*kGetState)(State*, uint8_t*, uint64_t*)>
int get_state(HMAC_MD_STATE* state, std::uint8_t* out_h, std::uint64_t* out_bits) {
  return kGetState(as<State>(state), out_h, out_bits);
}

// chaining_length is the size of the internal state, which can exceed the digest: SHA-224 puts out
// 28 bytes but carries the 32 of SHA-256, because it is cut short only at the end.
template <typename State, int (*kInit)(State*), int (*kUpdate)(State*, const void*, size_t),
          int (*kFinal)(uint8_t*, State*), int (*kFromState)(State*, const uint8_t*, uint64_t),
          int (*kGetState)(State*, uint8_t*, uint64_t*)>
hmac_methods_st merkle_damgard(const EVP_MD* md, std::size_t chaining_length) {
  return {md,
          chaining_length,
          init<State, kInit>,
          update<State, kUpdate>,
          final<State, kFinal>,
          init_from_state<State, kFromState>,
          get_state<State, kGetState>};
}

// Only init depends on kBits. Update and final are shared by the four sizes, so the context itself
// has to carry the output length from init onwards.
template <std::size_t kBits>
hmac_methods_st sha3(const EVP_MD* md) {
  return {md,
          0,
          init<KECCAK1600_CTX, sha::sha3_init<kBits>>,
          update<KECCAK1600_CTX, SHA3_Update>,
          final<KECCAK1600_CTX, SHA3_Final>,
          nullptr,
          nullptr};
}

// Zeroed until build_methods has run, so it may be read only after the CRYPTO_once call in
// find_methods.
std::array<hmac_methods_st, 12> methods;
CRYPTO_once_t methods_once = CRYPTO_ONCE_INIT;

void build_methods() {
  // The array size has to follow the number of rows: one row too many does not compile, and one
  // too few leaves a zeroed entry at the end.
  methods = {
      merkle_damgard<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_Init_from_state,
                     SHA256_get_state>(EVP_sha256(), SHA256_CHAINING_LENGTH),
      merkle_damgard<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA1_Init_from_state, SHA1_get_state>(
          EVP_sha1(), SHA_DIGEST_LENGTH),
      merkle_damgard<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final, SHA384_Init_from_state,
                     SHA384_get_state>(EVP_sha384(), SHA512_CHAINING_LENGTH),
      merkle_damgard<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_Init_from_state,
                     SHA512_get_state>(EVP_sha512(), SHA512_CHAINING_LENGTH),
      merkle_damgard<MD5_CTX, MD5_Init, MD5_Update, MD5_Final, MD5_Init_from_state, MD5_get_state>(
          EVP_md5(), MD5_DIGEST_LENGTH),
      merkle_damgard<SHA256_CTX, SHA224_Init, SHA224_Update, SHA224_Final, SHA224_Init_from_state,
                     SHA224_get_state>(EVP_sha224(), SHA256_CHAINING_LENGTH),
      merkle_damgard<SHA512_CTX, SHA512_224_Init, SHA512_224_Update, SHA512_224_Final, SHA512_224_Init_from_state,
                     SHA512_224_get_state>(EVP_sha512_224(), SHA512_CHAINING_LENGTH),
      merkle_damgard<SHA512_CTX, SHA512_256_Init, SHA512_256_Update, SHA512_256_Final, SHA512_256_Init_from_state,
                     SHA512_256_get_state>(EVP_sha512_256(), SHA512_CHAINING_LENGTH),
      sha3<224>(EVP_sha3_224()),
      sha3<256>(EVP_sha3_256()),
      sha3<384>(EVP_sha3_384()),
      sha3<512>(EVP_sha3_512()),
  };
}

}  // namespace

// Digests are matched by address, so md has to be the object its EVP getter returns. The result
// points into the static table and must not be freed.
const hmac_methods_st* find_methods(const EVP_MD* md) {
  CRYPTO_once(&methods_once, build_methods);
  for (const hmac_methods_st& entry : methods) {
    if (entry.md == md) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace qiz::lc::hmac
