// The RSA settings of a generic key-layer context.
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/pkey_ctx.hpp"

#include <algorithm>

#include <qiz-lc/digest.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/nid.h>
#include <qiz-lc/rsa.h>

namespace qiz::lc::rsa {

RSA_PKEY_CTX* rsa_pkey_ctx_new(int pkey_id) {
  auto* settings = static_cast<RSA_PKEY_CTX*>(OPENSSL_zalloc(sizeof(RSA_PKEY_CTX)));
  if (settings == nullptr) {
    return nullptr;
  }
  settings->nbits = 2048;
  settings->pad_mode = pkey_id == NID_rsassaPss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
  settings->saltlen = -2;
  settings->min_saltlen = -1;
  return settings;
}

int rsa_pkey_ctx_copy(RSA_PKEY_CTX* dst, const RSA_PKEY_CTX* src) {
  dst->nbits = src->nbits;
  if (src->pub_exp != nullptr) {
    dst->pub_exp = BN_dup(src->pub_exp);
    if (dst->pub_exp == nullptr) {
      return 0;
    }
  }
  dst->pad_mode = src->pad_mode;
  dst->md = src->md;
  dst->mgf1md = src->mgf1md;
  dst->saltlen = src->saltlen;
  if (src->oaep_label != nullptr) {
    // Not OPENSSL_memdup: it has no copy of an empty label to give, and an
    // empty label is still a label.
    OPENSSL_free(dst->oaep_label);
    dst->oaep_label = static_cast<std::uint8_t*>(OPENSSL_malloc(src->oaep_labellen));
    if (dst->oaep_label == nullptr) {
      return 0;
    }
    std::copy_n(src->oaep_label, src->oaep_labellen, dst->oaep_label);
    dst->oaep_labellen = src->oaep_labellen;
  }
  return 1;
}

void rsa_pkey_ctx_free(RSA_PKEY_CTX* settings) {
  if (settings == nullptr) {
    return;
  }
  BN_free(settings->pub_exp);
  OPENSSL_free(settings->tbuf);
  OPENSSL_free(settings->oaep_label);
  OPENSSL_free(settings);
}

int rsa_pkey_ctx_verify(RSA_PKEY_CTX* settings, RSA* rsa, const std::uint8_t* sig, std::size_t sig_len,
                        const std::uint8_t* tbs, std::size_t tbs_len) {
  if (settings->md != nullptr) {
    switch (settings->pad_mode) {
      case RSA_PKCS1_PADDING:
        return RSA_verify(EVP_MD_type(settings->md), tbs, tbs_len, sig, sig_len, rsa);
      case RSA_PKCS1_PSS_PADDING:
        return RSA_verify_pss_mgf1(rsa, tbs, tbs_len, settings->md, settings->mgf1md, settings->saltlen, sig, sig_len);
      default:
        return 0;
    }
  }
  const std::size_t rsa_size = RSA_size(rsa);
  if (settings->tbuf == nullptr) {
    settings->tbuf = static_cast<std::uint8_t*>(OPENSSL_malloc(rsa_size));
    if (settings->tbuf == nullptr) {
      return 0;
    }
  }
  std::size_t recovered_len = 0;
  return RSA_verify_raw(rsa, &recovered_len, settings->tbuf, rsa_size, sig, sig_len, settings->pad_mode) &&
         recovered_len == tbs_len && CRYPTO_memcmp(settings->tbuf, tbs, tbs_len) == 0;
}

}  // namespace qiz::lc::rsa
