/*
 * Runs AES counter mode and GHASH side by side over a message that may arrive in pieces, then
 * derives the authentication tag. aes_ctr_set_key builds the per-key table and function pointers,
 * and CRYPTO_gcm128_init_ctx copies them into a context. The calls then go in order: setiv,
 * additional data, message, and finally either finish or tag. Yi carries the counter block and Xi
 * the running hash, while ares and mres say how far a split block has got, so that the next call
 * can resume in mid-block. The four encrypt and decrypt entry points all go through the template
 * crypt.
 */
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/gcm.hpp"

#include <cstring>

#include <qiz-lc/cpu.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::gcm {

namespace {

// Without a fused kernel, counter mode and GHASH alternate over chunks this
// large, so the ciphertext is still in cache when it is hashed.
constexpr std::size_t kChunkBlocks = 192;
// This comes to 3072 bytes, and being a multiple of 16 it keeps GHASH on whole blocks.
constexpr std::size_t kChunkBytes = 16 * kChunkBlocks;

enum class Direction { kEncrypt, kDecrypt };

std::uint32_t counter_of(const std::uint8_t Yi[16]) { return load_be<std::uint32_t>(Yi + 12); }

// Only the last four bytes change. The cast wraps them modulo 2^32 with no carry into the first
// twelve: 0xffffffff plus 2 becomes 1.
void advance_counter(std::uint8_t Yi[16], std::size_t blocks) {
  store_be(Yi + 12, static_cast<std::uint32_t>(counter_of(Yi) + blocks));
}

bool uses_hw_aes(const aes::Backend& backend) {
#if defined(__aarch64__)
  return &backend == &aes::kHw;
#else
  (void)backend;
  return false;
#endif
}

#if defined(__aarch64__)
// The fused kernel for the whole blocks of len, if any applies; returns the
// bytes it processed.
template <Direction dir>
std::size_t hw_gcm_crypt(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                         std::size_t len) {
  if (!ctx->gcm_key.use_hw_gcm_crypt || len < 16) {
    return 0;
  }
  constexpr bool kEnc = dir == Direction::kEncrypt;
  AesGcmKernel* kernel = kEnc ? aes_gcm_enc_kernel : aes_gcm_dec_kernel;
  // The eight-way kernels pay for their start-up only on long inputs and on
  // the cores with the wide multiplier.
  if ((OPENSSL_armcap & cpucap::kSha3) != 0 && (OPENSSL_armcap & cpucap::kWideMultiplierCores) != 0 && len >= 256) {
    switch (key->rounds) {
      case 10:
        kernel = kEnc ? aes_gcm_enc_kernel_128_eor3 : aes_gcm_dec_kernel_128_eor3;
        break;
      case 12:
        kernel = kEnc ? aes_gcm_enc_kernel_192_eor3 : aes_gcm_dec_kernel_192_eor3;
        break;
      case 14:
        kernel = kEnc ? aes_gcm_enc_kernel_256_eor3 : aes_gcm_dec_kernel_256_eor3;
        break;
      default:
        // With another round count the kernel is declined, and crypt_blocks takes the whole input
        // instead.
        return 0;
    }
  }
  const std::size_t bulk = len & ~std::size_t{15};
  // The length is passed in bits: 40 input bytes give a bulk of 32 and a length of 256. The caller
  // continues from ctx->Xi and ctx->Yi without adjusting them, so the kernel has to leave both
  // advanced past bulk.
  kernel(in, std::uint64_t{bulk} * 8, out, ctx->Xi, ctx->Yi, key, ctx->gcm_key.Htable);
  return bulk;
}
#endif

// XORs one byte of key stream and absorbs the ciphertext byte.
template <Direction dir>
void crypt_byte(GCM128_CONTEXT* ctx, const std::uint8_t* in, std::uint8_t* out, unsigned n) {
  // The input byte is saved before the write because in and out may be the same buffer, and
  // decryption hashes it afterwards.
  const std::uint8_t c = *in;
  *out = static_cast<std::uint8_t>(c ^ ctx->EKi[n]);
  ctx->Xi[n] ^= dir == Direction::kEncrypt ? *out : c;
}

// Counter mode plus GHASH over whole blocks, in chunks: encryption hashes
// its output, decryption its input before it is overwritten.
template <Direction dir, typename Stream>
void crypt_blocks(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t len, Stream stream) {
  while (len >= 16) {
    // For a len of 5000 the first pass takes 3072 bytes and the second 1920 of the remaining 1928;
    // the last 8 are left to the caller.
    const std::size_t todo = len < kChunkBytes ? (len & ~std::size_t{15}) : kChunkBytes;
    if constexpr (dir == Direction::kDecrypt) {
      ctx->gcm_key.ghash(ctx->Xi, ctx->gcm_key.Htable, in, todo);
    }
    // The counter is moved on separately below, so stream must leave ctx->Yi as it found it.
    stream(in, out, todo / 16, key, ctx->Yi);
    advance_counter(ctx->Yi, todo / 16);
    if constexpr (dir == Direction::kEncrypt) {
      ctx->gcm_key.ghash(ctx->Xi, ctx->gcm_key.Htable, out, todo);
    }
    in += todo;
    out += todo;
    len -= todo;
  }
}

// Closes the block left open by the previous call, passes whole blocks to the fused kernel or
// crypt_blocks, and opens a new partial block for the rest. Two calls of 20 bytes split into 16
// and 4, then 12 and 8, so mres ends at 8.
template <Direction dir, typename Stream>
int crypt(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out, std::size_t len,
          Stream stream, bool allow_kernel) {
  const std::uint64_t total = ctx->len_msg + len;
  // The second test catches a sum that wrapped past 64 bits. Both come before the first write to
  // the context, so a refused call leaves it unchanged.
  if (total > kMaxMessageBytes || total < len) {
    return 0;
  }
  ctx->len_msg = total;
  // A partial block of additional data ends where the message starts. Its unwritten bytes count as
  // zero padding, because data is only ever XORed into Xi.
  if (ctx->ares != 0) {
    ctx->gcm_key.gmult(ctx->Xi, ctx->gcm_key.Htable);
    ctx->ares = 0;
  }
  unsigned n = ctx->mres;
  if (n != 0) {
    for (; n != 0 && len != 0; ++in, ++out, --len, n = (n + 1) % 16) {
      crypt_byte<dir>(ctx, in, out, n);
    }
    if (n != 0) {
      ctx->mres = n;
      return 1;
    }
    ctx->gcm_key.gmult(ctx->Xi, ctx->gcm_key.Htable);
  }
#if defined(__aarch64__)
  if (allow_kernel) {
    const std::size_t done = hw_gcm_crypt<dir>(ctx, key, in, out, len);
    in += done;
    out += done;
    len -= done;
  }
#else
  (void)allow_kernel;
#endif
  crypt_blocks<dir>(ctx, key, in, out, len, stream);
  const std::size_t whole = len & ~std::size_t{15};
  in += whole;
  out += whole;
  len -= whole;
  if (len != 0) {
    // Here n is 0. EKi keeps the full key-stream block so that a later call can continue at byte
    // mres; the GHASH multiplication waits until the block fills or complete_tag runs.
    ctx->gcm_key.block(ctx->Yi, ctx->EKi, key);
    advance_counter(ctx->Yi, 1);
    for (; n < len; ++n) {
      crypt_byte<dir>(ctx, in + n, out + n, n);
    }
  }
  ctx->mres = n;
  return 1;
}

// Counter mode from the one-block function alone.
auto block_stream(const GCM128_CONTEXT* ctx) {
  return [block = ctx->gcm_key.block](const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                      const AES_KEY* key, const std::uint8_t ivec[16]) {
    std::uint8_t counter_block[16];
    std::uint8_t stream[16];
    // The counting is done on a copy, since crypt_blocks advances ctx->Yi itself.
    std::memcpy(counter_block, ivec, 16);
    for (; blocks != 0; --blocks, in += 16, out += 16) {
      block(counter_block, stream, key);
      advance_counter(counter_block, 1);
      for (int i = 0; i < 16; ++i) {
        out[i] = static_cast<std::uint8_t>(in[i] ^ stream[i]);
      }
    }
    OPENSSL_cleanse(stream, sizeof stream);
  };
}

}  // namespace

ScopedGcmContext::ScopedGcmContext(const GCM128_KEY& key) { CRYPTO_gcm128_init_ctx(&ctx_, &key); }

ScopedGcmContext::~ScopedGcmContext() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }

aes::Ctr32Fn aes_ctr_set_key(AES_KEY* aes_key, GCM128_KEY* gcm_key, aes::BlockFn* out_block, const std::uint8_t* key,
                             std::size_t key_bytes) {
  QIZ_LC_ASSERT(key_bytes == 16 || key_bytes == 24 || key_bytes == 32);
  const aes::Backend& backend = aes::backend();
  backend.set_encrypt_key(key, static_cast<int>(8 * key_bytes), aes_key);
  if (gcm_key != nullptr) {
    std::memset(gcm_key, 0, sizeof *gcm_key);
    gcm_key->block = backend.encrypt;
    std::uint8_t H[16] = {};
    backend.encrypt(H, H, aes_key);
    gcm_init_ghash(gcm_key->Htable, &gcm_key->gmult, &gcm_key->ghash, H);
    OPENSSL_cleanse(H, sizeof H);
    // The kernel is given both the AES key schedule and Htable, so the flag needs the hardware AES
    // back end as well as the PMULL branch of gcm_init_ghash.
    gcm_key->use_hw_gcm_crypt = uses_hw_aes(backend) && (OPENSSL_armcap & cpucap::kPmull) != 0;
  }
  if (out_block != nullptr) {
    *out_block = backend.encrypt;
  }
  return backend.ctr32_encrypt_blocks;
}

// The init function chosen here fills Htable for the gmult and ghash of the same branch, so the
// three must stay together. Each branch wipes words, which hold the hash key.
void gcm_init_ghash(u128 Htable[kHtableEntries], GmultFn* gmult, GhashFn* ghash, const std::uint8_t H[16]) {
  std::uint64_t words[2] = {load_be<std::uint64_t>(H), load_be<std::uint64_t>(H + 8)};
#if defined(__aarch64__)
  if ((OPENSSL_armcap & cpucap::kPmull) != 0) {
    gcm_init_pmull(Htable, words);
    *gmult = gcm_gmult_pmull;
    *ghash = gcm_ghash_pmull;
    OPENSSL_cleanse(words, sizeof words);
    return;
  }
  if ((OPENSSL_armcap & cpucap::kAdvancedSimd) != 0) {
    gcm_init_neon(Htable, words);
    *gmult = gcm_gmult_neon;
    *ghash = gcm_ghash_neon;
    OPENSSL_cleanse(words, sizeof words);
    return;
  }
#endif
  gcm_init_nohw(Htable, words);
  *gmult = gcm_gmult_nohw;
  *ghash = gcm_ghash_nohw;
  OPENSSL_cleanse(words, sizeof words);
}

void CRYPTO_gcm128_init_ctx(GCM128_CONTEXT* ctx, const GCM128_KEY* key) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->gcm_key = *key;
}

// EKi is not cleared: with mres at 0 it is refilled before it is read again.
void CRYPTO_gcm128_setiv(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* iv, std::size_t len) {
  std::memset(ctx->Yi, 0, sizeof ctx->Yi);
  std::memset(ctx->Xi, 0, sizeof ctx->Xi);
  ctx->len_aad = 0;
  ctx->len_msg = 0;
  ctx->ares = 0;
  ctx->mres = 0;
  if (len == 12) {
    std::memcpy(ctx->Yi, iv, 12);
    ctx->Yi[15] = 1;
  } else {
    // Y0 = GHASH(nonce, zero-padded, then its length in bits).
    const std::uint64_t bits = std::uint64_t{len} * 8;
    const std::size_t whole = len & ~std::size_t{15};
    ctx->gcm_key.ghash(ctx->Yi, ctx->gcm_key.Htable, iv, whole);
    if (whole != len) {
      for (std::size_t i = whole; i < len; ++i) {
        ctx->Yi[i - whole] ^= iv[i];
      }
      ctx->gcm_key.gmult(ctx->Yi, ctx->gcm_key.Htable);
    }
    // The bit length goes into the last eight bytes of a final block. A 20-byte nonce hashes 16
    // bytes, then 4 padded with zeros, then the value 160.
    store_be(ctx->Yi + 8, load_be<std::uint64_t>(ctx->Yi + 8) ^ bits);
    ctx->gcm_key.gmult(ctx->Yi, ctx->gcm_key.Htable);
  }
  // The first counter block is spent on the tag mask, so message blocks start one later, at
  // counter 2 for a 12-byte nonce.
  ctx->gcm_key.block(ctx->Yi, ctx->EK0, key);
  advance_counter(ctx->Yi, 1);
}

int CRYPTO_gcm128_aad(GCM128_CONTEXT* ctx, const std::uint8_t* aad, std::size_t len) {
  if (ctx->len_msg != 0) {
    return 0;
  }
  const std::uint64_t total = ctx->len_aad + len;
  if (total > kMaxAadBytes || total < len) {
    return 0;
  }
  ctx->len_aad = total;
  // Bytes are XORed into Xi as they come, and the multiplication follows only when a block is
  // full. Pieces of 10 and 10 bytes leave ares at 4 after one multiplication.
  unsigned n = ctx->ares;
  if (n != 0) {
    for (; n != 0 && len != 0; ++aad, --len, n = (n + 1) % 16) {
      ctx->Xi[n] ^= *aad;
    }
    if (n != 0) {
      ctx->ares = n;
      return 1;
    }
    ctx->gcm_key.gmult(ctx->Xi, ctx->gcm_key.Htable);
  }
  const std::size_t whole = len & ~std::size_t{15};
  if (whole != 0) {
    ctx->gcm_key.ghash(ctx->Xi, ctx->gcm_key.Htable, aad, whole);
    aad += whole;
    len -= whole;
  }
  for (; n < len; ++n) {
    ctx->Xi[n] ^= aad[n];
  }
  ctx->ares = n;
  return 1;
}

int CRYPTO_gcm128_encrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t len, aes::Ctr32Fn stream) {
  return crypt<Direction::kEncrypt>(ctx, key, in, out, len, stream, true);
}

int CRYPTO_gcm128_decrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t len, aes::Ctr32Fn stream) {
  return crypt<Direction::kDecrypt>(ctx, key, in, out, len, stream, true);
}

int CRYPTO_gcm128_encrypt(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t len) {
  return crypt<Direction::kEncrypt>(ctx, key, in, out, len, block_stream(ctx), false);
}

int CRYPTO_gcm128_decrypt(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t len) {
  return crypt<Direction::kDecrypt>(ctx, key, in, out, len, block_stream(ctx), false);
}

namespace {

// At most one partial block is pending, as crypt clears ares before it touches the message. The
// byte counts are shifted by 3 to give bits, so 20 bytes of additional data enter as 160. Xi is
// overwritten with the tag, so this may run only once per message.
void complete_tag(GCM128_CONTEXT* ctx) {
  if (ctx->mres != 0 || ctx->ares != 0) {
    ctx->gcm_key.gmult(ctx->Xi, ctx->gcm_key.Htable);
  }
  store_be(ctx->Xi, load_be<std::uint64_t>(ctx->Xi) ^ (ctx->len_aad << 3));
  store_be(ctx->Xi + 8, load_be<std::uint64_t>(ctx->Xi + 8) ^ (ctx->len_msg << 3));
  ctx->gcm_key.gmult(ctx->Xi, ctx->gcm_key.Htable);
  for (int i = 0; i < 16; ++i) {
    ctx->Xi[i] ^= ctx->EK0[i];
  }
}

}  // namespace

int CRYPTO_gcm128_finish(GCM128_CONTEXT* ctx, const std::uint8_t* tag, std::size_t len) {
  complete_tag(ctx);
  if (tag == nullptr || len > sizeof ctx->Xi) {
    return 0;
  }
  // Whether the tag matched is the one thing an open may reveal.
  const int match = CRYPTO_memcmp(ctx->Xi, tag, len) == 0 ? 1 : 0;
  declassify(&match, sizeof match);
  return match;
}

void CRYPTO_gcm128_tag(GCM128_CONTEXT* ctx, std::uint8_t* tag, std::size_t len) {
  complete_tag(ctx);
  std::memcpy(tag, ctx->Xi, len < sizeof ctx->Xi ? len : sizeof ctx->Xi);
}

}  // namespace qiz::lc::gcm
