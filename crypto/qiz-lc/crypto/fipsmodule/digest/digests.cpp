// The method records of every digest and the glue from a digest context to
// each hash's own functions. The records are constant data, shared freely by
// all threads.
#include <qiz-lc/md4.h>
#include <qiz-lc/md5.h>
#include <qiz-lc/ripemd.h>
#include <qiz-lc/sha.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace {

template <typename State>
State* state_of(EVP_MD_CTX* ctx) {
  return static_cast<State*>(ctx->md_data);
}

// Initialising and finishing a well-formed state cannot fail; if it does,
// the process stops rather than hand out a wrong digest.
template <typename State, int (*kInit)(State*)>
void init_glue(EVP_MD_CTX* ctx) {
  const int result = kInit(state_of<State>(ctx));
  QIZ_LC_ASSERT(result == 1);
}

template <typename State, int (*kUpdate)(State*, const void*, size_t)>
int update_glue(EVP_MD_CTX* ctx, const void* data, size_t len) {
  return kUpdate(state_of<State>(ctx), data, len);
}

template <typename State, int (*kFinal)(uint8_t*, State*)>
void final_glue(EVP_MD_CTX* ctx, uint8_t* out) {
  const int result = kFinal(out, state_of<State>(ctx));
  QIZ_LC_ASSERT(result == 1);
}

template <typename State, int (*kInit)(State*), int (*kUpdate)(State*, const void*, size_t),
          int (*kFinal)(uint8_t*, State*)>
constexpr env_md_st fixed_output(int type, unsigned md_size, unsigned block_size, uint32_t flags = 0) {
  return {type,
          md_size,
          flags,
          init_glue<State, kInit>,
          update_glue<State, kUpdate>,
          final_glue<State, kFinal>,
          block_size,
          sizeof(State),
          nullptr,
          nullptr};
}

template <size_t kBlockSize>
int shake_init(KECCAK1600_CTX* ctx) {
  return SHAKE_Init(ctx, kBlockSize);
}

int shake_final(EVP_MD_CTX* ctx, uint8_t* out, size_t len) {
  return SHAKE_Final(out, state_of<KECCAK1600_CTX>(ctx), len);
}

int shake_squeeze(EVP_MD_CTX* ctx, uint8_t* out, size_t len) {
  const int result = SHAKE_Squeeze(out, state_of<KECCAK1600_CTX>(ctx), len);
  QIZ_LC_ASSERT(result == 1);
  return result;
}

template <size_t kBlockSize>
constexpr env_md_st shake(int type) {
  return {type,
          0,
          EVP_MD_FLAG_XOF,
          init_glue<KECCAK1600_CTX, shake_init<kBlockSize>>,
          update_glue<KECCAK1600_CTX, SHAKE_Absorb>,
          nullptr,
          kBlockSize,
          sizeof(KECCAK1600_CTX),
          shake_final,
          shake_squeeze};
}

// TLS 1.0 and 1.1 hash with both: MD5 into the first 16 bytes, SHA-1 after.
struct Md5Sha1 {
  MD5_CTX md5;
  SHA_CTX sha1;
};

int md5_sha1_init(Md5Sha1* state) { return MD5_Init(&state->md5) && SHA1_Init(&state->sha1); }

int md5_sha1_update(Md5Sha1* state, const void* data, size_t len) {
  return MD5_Update(&state->md5, data, len) && SHA1_Update(&state->sha1, data, len);
}

int md5_sha1_final(uint8_t* out, Md5Sha1* state) {
  return MD5_Final(out, &state->md5) && SHA1_Final(out + MD5_DIGEST_LENGTH, &state->sha1);
}

// The flags value of Keccak-256; no code tests it.
constexpr uint32_t kKeccak256Flags = 2;

constexpr env_md_st kMd4 = fixed_output<MD4_CTX, MD4_Init, MD4_Update, MD4_Final>(NID_md4, 16, 64);
constexpr env_md_st kMd5 = fixed_output<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>(NID_md5, 16, 64);
constexpr env_md_st kRipemd160 =
    fixed_output<RIPEMD160_CTX, RIPEMD160_Init, RIPEMD160_Update, RIPEMD160_Final>(NID_ripemd160, 20, 64);
constexpr env_md_st kSha1 = fixed_output<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(NID_sha1, 20, 64);
constexpr env_md_st kSha224 = fixed_output<SHA256_CTX, SHA224_Init, SHA224_Update, SHA224_Final>(NID_sha224, 28, 64);
constexpr env_md_st kSha256 = fixed_output<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(NID_sha256, 32, 64);
constexpr env_md_st kSha384 = fixed_output<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final>(NID_sha384, 48, 128);
constexpr env_md_st kSha512 =
    fixed_output<SHA512_CTX, SHA512_Init, SHA512_Update, qiz::lc::sha::sha512_final_impl>(NID_sha512, 64, 128);
constexpr env_md_st kSha512_224 =
    fixed_output<SHA512_CTX, SHA512_224_Init, SHA512_224_Update, SHA512_224_Final>(NID_sha512_224, 28, 128);
constexpr env_md_st kSha512_256 =
    fixed_output<SHA512_CTX, SHA512_256_Init, SHA512_256_Update, SHA512_256_Final>(NID_sha512_256, 32, 128);
constexpr env_md_st kSha3_224 =
    fixed_output<KECCAK1600_CTX, qiz::lc::sha::sha3_init<224>, SHA3_Update, SHA3_Final>(NID_sha3_224, 28, 144);
constexpr env_md_st kSha3_256 =
    fixed_output<KECCAK1600_CTX, qiz::lc::sha::sha3_init<256>, SHA3_Update, SHA3_Final>(NID_sha3_256, 32, 136);
constexpr env_md_st kSha3_384 =
    fixed_output<KECCAK1600_CTX, qiz::lc::sha::sha3_init<384>, SHA3_Update, SHA3_Final>(NID_sha3_384, 48, 104);
constexpr env_md_st kSha3_512 =
    fixed_output<KECCAK1600_CTX, qiz::lc::sha::sha3_init<512>, SHA3_Update, SHA3_Final>(NID_sha3_512, 64, 72);
constexpr env_md_st kShake128 = shake<SHAKE128_BLOCKSIZE>(NID_shake128);
constexpr env_md_st kShake256 = shake<SHAKE256_BLOCKSIZE>(NID_shake256);
constexpr env_md_st kKeccak256 = fixed_output<KECCAK1600_CTX, Keccak256_Init, Keccak256_Update, Keccak256_Final>(
    NID_undef, 32, KECCAK256_BLOCKSIZE, kKeccak256Flags);
constexpr env_md_st kMd5Sha1 =
    fixed_output<Md5Sha1, md5_sha1_init, md5_sha1_update, md5_sha1_final>(NID_md5_sha1, 36, 64);

}  // namespace

const EVP_MD* EVP_md4() { return &kMd4; }
const EVP_MD* EVP_md5() { return &kMd5; }
const EVP_MD* EVP_ripemd160() { return &kRipemd160; }
const EVP_MD* EVP_sha1() { return &kSha1; }
const EVP_MD* EVP_sha224() { return &kSha224; }
const EVP_MD* EVP_sha256() { return &kSha256; }
const EVP_MD* EVP_sha384() { return &kSha384; }
const EVP_MD* EVP_sha512() { return &kSha512; }
const EVP_MD* EVP_sha512_224() { return &kSha512_224; }
const EVP_MD* EVP_sha512_256() { return &kSha512_256; }
const EVP_MD* EVP_sha3_224() { return &kSha3_224; }
const EVP_MD* EVP_sha3_256() { return &kSha3_256; }
const EVP_MD* EVP_sha3_384() { return &kSha3_384; }
const EVP_MD* EVP_sha3_512() { return &kSha3_512; }
const EVP_MD* EVP_shake128() { return &kShake128; }
const EVP_MD* EVP_shake256() { return &kShake256; }
const EVP_MD* EVP_keccak_256() { return &kKeccak256; }
const EVP_MD* EVP_md5_sha1() { return &kMd5Sha1; }
