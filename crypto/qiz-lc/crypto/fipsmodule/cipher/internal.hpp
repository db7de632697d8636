// The AEAD method record. The generic context operations know an algorithm
// only through it; every record is filled once by its getter and never
// changed afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/aead.h>
#include <qiz-lc/base.h>

struct evp_aead_st {
  std::uint8_t key_len;
  std::uint8_t nonce_len;
  std::uint8_t overhead;
  std::uint8_t max_tag_len;
  std::uint16_t aead_id;
  int seal_scatter_supports_extra_in;

  // When present, set-up ignores the direction.
  int (*init)(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len);
  int (*init_with_direction)(EVP_AEAD_CTX* ctx, const std::uint8_t* key, std::size_t key_len, std::size_t tag_len,
                             evp_aead_direction_t dir);
  void (*cleanup)(EVP_AEAD_CTX* ctx);
  int (*open)(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::size_t* out_len, std::size_t max_out_len,
              const std::uint8_t* nonce, std::size_t nonce_len, const std::uint8_t* in, std::size_t in_len,
              const std::uint8_t* ad, std::size_t ad_len);
  int (*seal_scatter)(const EVP_AEAD_CTX* ctx, std::uint8_t* out, std::uint8_t* out_tag, std::size_t* out_tag_len,
                      std::size_t max_out_tag_len, const std::uint8_t* nonce, std::size_t nonce_len,
                      const std::uint8_t* in, std::size_t in_len, const std::uint8_t* extra_in,
                      std::size_t extra_in_len, const std::uint8_t* ad, std::size_t ad_len);
  int (*open_gather)(const EVP_AEAD_CTX* ctx, std::uint8_t* out, const std::uint8_t* nonce, std::size_t nonce_len,
                     const std::uint8_t* in, std::size_t in_len, const std::uint8_t* in_tag, std::size_t in_tag_len,
                     const std::uint8_t* ad, std::size_t ad_len);
  // Left empty by every record here.
  int (*get_iv)(const EVP_AEAD_CTX* ctx, const std::uint8_t** out_iv, std::size_t* out_len);
  std::size_t (*tag_len)(const EVP_AEAD_CTX* ctx, std::size_t in_len, std::size_t extra_in_len);
  int (*serialize_state)(const EVP_AEAD_CTX* ctx, CBB* cbb);
  int (*deserialize_state)(const EVP_AEAD_CTX* ctx, CBS* cbs);
  int (*copy)(EVP_AEAD_CTX* dest, const EVP_AEAD_CTX* src);
};

namespace qiz::lc {

// The copy slot of records whose state holds no pointer into itself: the
// inline state and its offset, byte for byte. dest must already be set up
// with the same record; its method and tag length stay its own.
int aead_copy_state(EVP_AEAD_CTX* dest, const EVP_AEAD_CTX* src);

}  // namespace qiz::lc
