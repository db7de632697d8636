// The generic AEAD context operations: buffer rules, then the method's
// callbacks. Whatever fails leaves zeros, never partial output.
#include <cstring>

#include <qiz-lc/aead.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cipher/internal.hpp"

namespace {

// Empty buffers overlap nothing.
bool disjoint(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len) {
  if (a_len == 0 || b_len == 0) {
    return true;
  }
  const auto a_at = reinterpret_cast<std::uintptr_t>(a);
  const auto b_at = reinterpret_cast<std::uintptr_t>(b);
  return a_at + a_len <= b_at || b_at + b_len <= a_at;
}

// An output may be its input exactly, or lie apart from it.
bool buffers_alias_ok(const std::uint8_t* out, std::size_t out_len, const std::uint8_t* in, std::size_t in_len) {
  return out == in || disjoint(out, out_len, in, in_len);
}

void zero(std::uint8_t* buffer, std::size_t len) {
  if (len != 0) {
    std::memset(buffer, 0, len);
  }
}

}  // namespace

namespace qiz::lc {

int aead_copy_state(EVP_AEAD_CTX* dest, const EVP_AEAD_CTX* src) {
  std::memcpy(&dest->state, &src->state, sizeof dest->state);
  dest->state_offset = src->state_offset;
  return 1;
}

}  // namespace qiz::lc

void EVP_AEAD_CTX_zero(EVP_AEAD_CTX* ctx) { std::memset(ctx, 0, sizeof *ctx); }

int EVP_AEAD_CTX_init(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key, size_t key_len, size_t tag_len) {
  if (aead->init == nullptr) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_NO_DIRECTION_SET);
    ctx->aead = nullptr;
    return 0;
  }
  return EVP_AEAD_CTX_init_with_direction(ctx, aead, key, key_len, tag_len, evp_aead_open);
}

int EVP_AEAD_CTX_init_with_direction(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key, size_t key_len,
                                     size_t tag_len, enum evp_aead_direction_t dir) {
  // Whatever fails, no key schedule (half-built or from an earlier key)
  // outlives the failure.
  if (key_len != aead->key_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_UNSUPPORTED_KEY_SIZE);
    OPENSSL_cleanse(ctx, sizeof *ctx);
    return 0;
  }
  ctx->aead = aead;
  const int ok = aead->init != nullptr ? aead->init(ctx, key, key_len, tag_len)
                                       : aead->init_with_direction(ctx, key, key_len, tag_len, dir);
  if (!ok) {
    OPENSSL_cleanse(ctx, sizeof *ctx);
  }
  return ok;
}

void EVP_AEAD_CTX_cleanup(EVP_AEAD_CTX* ctx) {
  if (ctx->aead != nullptr && ctx->aead->cleanup != nullptr) {
    ctx->aead->cleanup(ctx);
  }
  OPENSSL_cleanse(ctx, sizeof *ctx);
}

void EVP_AEAD_CTX_free(EVP_AEAD_CTX* ctx) {
  if (ctx == nullptr) {
    return;
  }
  EVP_AEAD_CTX_cleanup(ctx);
  OPENSSL_free(ctx);
}

int EVP_AEAD_CTX_seal(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len, const uint8_t* nonce,
                      size_t nonce_len, const uint8_t* in, size_t in_len, const uint8_t* ad, size_t ad_len) {
  size_t tag_len = 0;
  if (in_len + ctx->aead->overhead < in_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_TOO_LARGE);
  } else if (max_out_len < in_len) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
  } else if (!buffers_alias_ok(out, max_out_len, in, in_len)) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (ctx->aead->seal_scatter(ctx, out, out + in_len, &tag_len, max_out_len - in_len, nonce, nonce_len, in,
                                     in_len, nullptr, 0, ad, ad_len)) {
    *out_len = in_len + tag_len;
    return 1;
  }
  zero(out, max_out_len);
  *out_len = 0;
  return 0;
}

int EVP_AEAD_CTX_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag, size_t* out_tag_len,
                              size_t max_out_tag_len, const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                              size_t in_len, const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                              size_t ad_len) {
  // The tag area may not touch the input or the output at all.
  const bool tag_apart =
      disjoint(out_tag, max_out_tag_len, in, in_len) && disjoint(out_tag, max_out_tag_len, out, in_len);
  if (!buffers_alias_ok(out, in_len, in, in_len) || !tag_apart) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (extra_in_len != 0 && !ctx->aead->seal_scatter_supports_extra_in) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_INVALID_OPERATION);
  } else if (ctx->aead->seal_scatter(ctx, out, out_tag, out_tag_len, max_out_tag_len, nonce, nonce_len, in, in_len,
                                     extra_in, extra_in_len, ad, ad_len)) {
    return 1;
  }
  zero(out, in_len);
  zero(out_tag, max_out_tag_len);
  *out_tag_len = 0;
  return 0;
}

int EVP_AEAD_CTX_open(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len, const uint8_t* nonce,
                      size_t nonce_len, const uint8_t* in, size_t in_len, const uint8_t* ad, size_t ad_len) {
  if (!buffers_alias_ok(out, max_out_len, in, in_len)) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (ctx->aead->open != nullptr) {
    if (ctx->aead->open(ctx, out, out_len, max_out_len, nonce, nonce_len, in, in_len, ad, ad_len)) {
      return 1;
    }
  } else {
    const size_t tag_len = ctx->tag_len;
    if (in_len < tag_len) {
      OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BAD_DECRYPT);
    } else if (max_out_len < in_len - tag_len) {
      OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_BUFFER_TOO_SMALL);
    } else {
      const size_t plaintext_len = in_len - tag_len;
      if (ctx->aead->open_gather(ctx, out, nonce, nonce_len, in, plaintext_len, in + plaintext_len, tag_len, ad,
                                 ad_len)) {
        *out_len = plaintext_len;
        return 1;
      }
    }
  }
  zero(out, max_out_len);
  *out_len = 0;
  return 0;
}

int EVP_AEAD_CTX_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce, size_t nonce_len,
                             const uint8_t* in, size_t in_len, const uint8_t* in_tag, size_t in_tag_len,
                             const uint8_t* ad, size_t ad_len) {
  if (!buffers_alias_ok(out, in_len, in, in_len)) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_OUTPUT_ALIASES_INPUT);
  } else if (ctx->aead->open_gather == nullptr) {
    OPENSSL_PUT_ERROR(CIPHER, CIPHER_R_CTRL_NOT_IMPLEMENTED);
  } else if (ctx->aead->open_gather(ctx, out, nonce, nonce_len, in, in_len, in_tag, in_tag_len, ad, ad_len)) {
    return 1;
  }
  zero(out, in_len);
  return 0;
}
