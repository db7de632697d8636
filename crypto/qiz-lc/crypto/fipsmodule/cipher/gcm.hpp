// Galois/Counter Mode (NIST SP 800-38D) over AES: a per-key GHASH key picked
// by the capability word, per-message contexts that live on the caller's
// stack for one seal or open, and the AES counter-mode set-up that GCM and
// the random generator share. The functions push no error records; a
// refused length returns 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/aes.h>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"

namespace qiz::lc::gcm {

// Message bytes per nonce, and additional-data bytes per message.
inline constexpr std::uint64_t kMaxMessageBytes = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t kMaxAadBytes = std::uint64_t{1} << 61;

struct GCM128_KEY {
  u128 Htable[kHtableEntries];
  GmultFn gmult;
  GhashFn ghash;
  aes::BlockFn block;
  unsigned use_hw_gcm_crypt : 1;
};

struct GCM128_CONTEXT {
  std::uint8_t Yi[16];   // counter block; the last four bytes count big-endian
  std::uint8_t EKi[16];  // key stream of the current partial block
  std::uint8_t EK0[16];  // masks the tag
  std::uint64_t len_aad;
  std::uint64_t len_msg;
  std::uint8_t Xi[16];
  GCM128_KEY gcm_key;
  unsigned mres;  // bytes used of the current message block
  unsigned ares;  // bytes absorbed of the current additional-data block
};

// Wipes the context when it leaves scope, whatever the path.
class ScopedGcmContext {
 public:
  explicit ScopedGcmContext(const GCM128_KEY& key);
  ~ScopedGcmContext();
  ScopedGcmContext(const ScopedGcmContext&) = delete;
  ScopedGcmContext& operator=(const ScopedGcmContext&) = delete;
  GCM128_CONTEXT* get() { return &ctx_; }

 private:
  GCM128_CONTEXT ctx_;
};

// Expands key (16, 24 or 32 bytes; anything else aborts) for the AES back end
// the capability word selects. When gcm_key is given it gets the GHASH key
// H = AES_K(0). Returns the back end's counter-mode function.
aes::Ctr32Fn aes_ctr_set_key(AES_KEY* aes_key, GCM128_KEY* gcm_key, aes::BlockFn* out_block, const std::uint8_t* key,
                             std::size_t key_bytes);

// Fills Htable and picks the GHASH trio for H (16 bytes, GCM byte order).
void gcm_init_ghash(u128 Htable[kHtableEntries], GmultFn* gmult, GhashFn* ghash, const std::uint8_t H[16]);

// Zero-fills ctx and copies key into it.
void CRYPTO_gcm128_init_ctx(GCM128_CONTEXT* ctx, const GCM128_KEY* key);
// Starts a message under nonce (any length but 0 is meaningful to GCM).
void CRYPTO_gcm128_setiv(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* iv, std::size_t len);
// Refused once message bytes were processed or past kMaxAadBytes in total.
int CRYPTO_gcm128_aad(GCM128_CONTEXT* ctx, const std::uint8_t* aad, std::size_t len);
// Bulk paths with the counter-mode function; in and out may be the same
// buffer. Refused, before anything is read, past kMaxMessageBytes in total.
int CRYPTO_gcm128_encrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t len, aes::Ctr32Fn stream);
int CRYPTO_gcm128_decrypt_ctr32(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                                std::size_t len, aes::Ctr32Fn stream);
// The same with the key's one-block function only.
int CRYPTO_gcm128_encrypt(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t len);
int CRYPTO_gcm128_decrypt(GCM128_CONTEXT* ctx, const AES_KEY* key, const std::uint8_t* in, std::uint8_t* out,
                          std::size_t len);
// Completes the tag and compares its first len bytes with tag in constant
// time: 1 when equal; 0 on a mismatch, without a tag or with len over 16.
int CRYPTO_gcm128_finish(GCM128_CONTEXT* ctx, const std::uint8_t* tag, std::size_t len);
// Completes the tag and writes min(len, 16) bytes of it.
void CRYPTO_gcm128_tag(GCM128_CONTEXT* ctx, std::uint8_t* tag, std::size_t len);

}  // namespace qiz::lc::gcm
