// RSA (PKCS #1 v1.5 and PSS signatures, signature recovery, PKCS #1 v1.5
// and OAEP encryption, raw operations, key generation) and
// RSA-PSS (PSS only, within the restrictions its key may carry) as key
// operations over the RSA settings of fipsmodule/rsa.
#include <cstring>

#include <qiz-lc/bn.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/nid.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/pkey_ctx.hpp"

namespace {

using qiz::lc::rsa::rsa_pkey_ctx_copy;
using qiz::lc::rsa::rsa_pkey_ctx_free;
using qiz::lc::rsa::rsa_pkey_ctx_new;
using qiz::lc::rsa::rsa_pkey_ctx_verify;

RSA_PKEY_CTX* settings(const EVP_PKEY_CTX* ctx) { return static_cast<RSA_PKEY_CTX*>(ctx->data); }
bool is_pss_method(const EVP_PKEY_CTX* ctx) { return ctx->pmeth->pkey_id == EVP_PKEY_RSA_PSS; }

int rsa_op_fail(int reason) {
  OPENSSL_PUT_ERROR(EVP, reason);
  return 0;
}

// The context's RSA key, or null with reason 120: a context made from the
// key type alone, as key generation starts, has none.
RSA* rsa_of(const EVP_PKEY_CTX* ctx) {
  if (ctx->pkey == nullptr || ctx->pkey->pkey == nullptr) {
    rsa_op_fail(EVP_R_NO_KEY_SET);
    return nullptr;
  }
  return static_cast<RSA*>(ctx->pkey->pkey);
}

int pkey_rsa_init(EVP_PKEY_CTX* ctx) {
  ctx->data = rsa_pkey_ctx_new(ctx->pmeth->pkey_id);
  return ctx->data != nullptr;
}

int pkey_rsa_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
  return pkey_rsa_init(dst) && rsa_pkey_ctx_copy(settings(dst), settings(src));
}

void pkey_rsa_cleanup(EVP_PKEY_CTX* ctx) {
  rsa_pkey_ctx_free(settings(ctx));
  ctx->data = nullptr;
}

// The key to write k bytes with, or null with *done the result: no key
// fails, no buffer asks for the size k, a smaller buffer is refused.
RSA* key_for_output(const EVP_PKEY_CTX* ctx, const uint8_t* out, size_t* out_len, int* done) {
  *done = 0;
  RSA* rsa = rsa_of(ctx);
  if (rsa == nullptr) {
    return nullptr;
  }
  const size_t k = static_cast<size_t>(EVP_PKEY_size(ctx->pkey));
  if (out == nullptr) {
    *out_len = k;
    *done = 1;
    return nullptr;
  }
  if (*out_len < k) {
    *done = rsa_op_fail(EVP_R_BUFFER_TOO_SMALL);
    return nullptr;
  }
  return rsa;
}

int pkey_rsa_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* tbs, size_t tbs_len) {
  int done = 0;
  RSA* rsa = key_for_output(ctx, sig, sig_len, &done);
  if (rsa == nullptr) {
    return done;
  }
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (rctx->md == nullptr) {
    return rsa_sign_raw_no_self_test(rsa, sig_len, sig, *sig_len, tbs, tbs_len, rctx->pad_mode);
  }
  switch (rctx->pad_mode) {
    case RSA_PKCS1_PADDING: {
      unsigned out_len = 0;
      if (!RSA_sign(EVP_MD_type(rctx->md), tbs, tbs_len, sig, &out_len, rsa)) {
        return 0;
      }
      *sig_len = out_len;
      return 1;
    }
    case RSA_PKCS1_PSS_PADDING:
      return RSA_sign_pss_mgf1(rsa, sig_len, sig, *sig_len, tbs, tbs_len, rctx->md, rctx->mgf1md, rctx->saltlen);
    default:
      return 0;
  }
}

int pkey_rsa_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* tbs, size_t tbs_len) {
  RSA* rsa = rsa_of(ctx);
  return rsa != nullptr && rsa_pkey_ctx_verify(settings(ctx), rsa, sig, sig_len, tbs, tbs_len);
}

// The scratch block of k bytes, allocated on first need.
uint8_t* scratch(EVP_PKEY_CTX* ctx) {
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (rctx->tbuf == nullptr) {
    rctx->tbuf = static_cast<uint8_t*>(OPENSSL_malloc(static_cast<size_t>(EVP_PKEY_size(ctx->pkey))));
  }
  return rctx->tbuf;
}

int pkey_rsa_verify_recover(EVP_PKEY_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig, size_t sig_len) {
  int done = 0;
  RSA* rsa = key_for_output(ctx, out, out_len, &done);
  if (rsa == nullptr) {
    return done;
  }
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (rctx->md == nullptr) {
    return RSA_verify_raw(rsa, out_len, out, *out_len, sig, sig_len, rctx->pad_mode);
  }
  if (rctx->pad_mode != RSA_PKCS1_PADDING) {
    return 0;
  }
  // The DigestInfo expected for md, its digest zeroed: everything before the
  // digest must match it.
  const size_t hash_len = EVP_MD_size(rctx->md);
  const uint8_t zeros[EVP_MAX_MD_SIZE] = {};
  uint8_t* prefix = nullptr;
  size_t prefix_len = 0;
  int prefix_allocated = 0;
  if (!RSA_add_pkcs1_prefix(&prefix, &prefix_len, &prefix_allocated, EVP_MD_type(rctx->md), zeros, hash_len)) {
    return 0;
  }
  uint8_t* recovered = scratch(ctx);
  size_t recovered_len = 0;
  const size_t k = static_cast<size_t>(EVP_PKEY_size(ctx->pkey));
  const bool ok = recovered != nullptr &&
                  RSA_verify_raw(rsa, &recovered_len, recovered, k, sig, sig_len, RSA_PKCS1_PADDING) &&
                  recovered_len == prefix_len &&
                  CRYPTO_memcmp(recovered, prefix, prefix_len - hash_len) == 0;
  if (prefix_allocated) {
    OPENSSL_free(prefix);
  }
  if (!ok) {
    return 0;
  }
  std::memcpy(out, recovered + prefix_len - hash_len, hash_len);
  *out_len = hash_len;
  return 1;
}

int pkey_rsa_encrypt(EVP_PKEY_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len) {
  int done = 0;
  RSA* rsa = key_for_output(ctx, out, out_len, &done);
  if (rsa == nullptr) {
    return done;
  }
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (rctx->pad_mode != RSA_PKCS1_OAEP_PADDING) {
    return RSA_encrypt(rsa, out_len, out, *out_len, in, in_len, rctx->pad_mode);
  }
  const size_t k = static_cast<size_t>(EVP_PKEY_size(ctx->pkey));
  uint8_t* block = scratch(ctx);
  return block != nullptr &&
         RSA_padding_add_PKCS1_OAEP_mgf1(block, k, in, in_len, rctx->oaep_label, rctx->oaep_labellen, rctx->md,
                                         rctx->mgf1md) &&
         RSA_encrypt(rsa, out_len, out, *out_len, block, k, RSA_NO_PADDING);
}

int pkey_rsa_decrypt(EVP_PKEY_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len) {
  int done = 0;
  RSA* rsa = key_for_output(ctx, out, out_len, &done);
  if (rsa == nullptr) {
    return done;
  }
  RSA_PKEY_CTX* rctx = settings(ctx);
  const size_t k = static_cast<size_t>(EVP_PKEY_size(ctx->pkey));
  if (rctx->pad_mode != RSA_PKCS1_OAEP_PADDING) {
    return RSA_decrypt(rsa, out_len, out, k, in, in_len, rctx->pad_mode);
  }
  uint8_t* block = scratch(ctx);
  size_t block_len = 0;
  return block != nullptr && RSA_decrypt(rsa, &block_len, block, k, in, in_len, RSA_NO_PADDING) &&
         RSA_padding_check_PKCS1_OAEP_mgf1(out, out_len, k, block, block_len, rctx->oaep_label, rctx->oaep_labellen,
                                           rctx->md, rctx->mgf1md);
}

int md_nid_or_sha1(const EVP_MD* md) { return md == nullptr ? NID_sha1 : EVP_MD_type(md); }

// The restrictions of a generated RSA-PSS key, built before the costly
// generation. An unset MGF1 digest means the signing digest, as it does when
// signing; a restricted key needs one digest for both and an exact salt
// length, else its parameters would fail or refuse to load.
bool keygen_pss_params(const RSA_PKEY_CTX* rctx, RSASSA_PSS_PARAMS** out) {
  *out = nullptr;
  if (rctx->md == nullptr && rctx->mgf1md == nullptr && rctx->saltlen == -2) {
    return true;
  }
  if (rctx->mgf1md != nullptr && md_nid_or_sha1(rctx->mgf1md) != md_nid_or_sha1(rctx->md)) {
    return rsa_op_fail(EVP_R_INVALID_MGF1_MD);
  }
  if (rctx->saltlen < 0) {
    return rsa_op_fail(EVP_R_INVALID_PSS_SALTLEN);
  }
  return RSASSA_PSS_PARAMS_create(rctx->md, rctx->mgf1md != nullptr ? rctx->mgf1md : rctx->md, rctx->saltlen, out);
}

int pkey_rsa_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (rctx->pub_exp == nullptr) {
    BIGNUM* e = BN_new();
    if (e == nullptr || !BN_set_word(e, RSA_F4)) {
      BN_free(e);
      return 0;
    }
    rctx->pub_exp = e;
  }
  RSASSA_PSS_PARAMS* pss = nullptr;
  if (is_pss_method(ctx) && !keygen_pss_params(rctx, &pss)) {
    return 0;
  }
  const qiz::lc::evp::GenerationProgress progress(ctx);
  RSA* rsa = RSA_new();
  const bool generated =
      rsa != nullptr && progress.ok() && RSA_generate_key_ex(rsa, rctx->nbits, rctx->pub_exp, progress.get());
  if (!generated) {
    RSA_free(rsa);
    RSASSA_PSS_PARAMS_free(pss);
    return 0;
  }
  rsa->pss_params = pss;
  qiz::lc::evp::set_method(pkey, qiz::lc::evp::find_asn1_method(ctx->pmeth->pkey_id), rsa);
  return 1;
}

// The largest salt the key's modulus leaves room for beside the digest.
int max_salt_len(const EVP_PKEY* pkey, const EVP_MD* md) {
  const int room = EVP_PKEY_size(pkey) - static_cast<int>(EVP_MD_size(md)) - 2;
  return (EVP_PKEY_bits(pkey) & 7) == 1 ? room - 1 : room;
}

// An RSA-PSS key's parameters bind the digests and the smallest salt.
int pkey_pss_init(EVP_PKEY_CTX* ctx) {
  const RSA* rsa = rsa_of(ctx);
  if (rsa == nullptr) {
    return 0;
  }
  if (rsa->pss_params == nullptr) {
    return 1;
  }
  const EVP_MD* md = nullptr;
  const EVP_MD* mgf1md = nullptr;
  int salt_len = 0;
  if (!RSASSA_PSS_PARAMS_get(rsa->pss_params, &md, &mgf1md, &salt_len)) {
    return 0;
  }
  if (salt_len > max_salt_len(ctx->pkey, md)) {
    return rsa_op_fail(EVP_R_INVALID_PSS_SALT_LEN_FOR_KEY);
  }
  RSA_PKEY_CTX* rctx = settings(ctx);
  rctx->md = md;
  rctx->mgf1md = mgf1md;
  rctx->saltlen = salt_len;
  rctx->min_saltlen = salt_len;
  return 1;
}

bool pss_restricted(const EVP_PKEY_CTX* ctx) { return is_pss_method(ctx) && settings(ctx)->min_saltlen != -1; }

int set_padding(EVP_PKEY_CTX* ctx, int mode) {
  RSA_PKEY_CTX* rctx = settings(ctx);
  bool allowed = false;
  switch (mode) {
    case RSA_NO_PADDING:
      if (rctx->md != nullptr) {
        OPENSSL_PUT_ERROR(EVP, EVP_R_INVALID_PADDING_CONTROL);
        return rsa_op_fail(EVP_R_INVALID_PADDING_MODE);
      }
      allowed = !is_pss_method(ctx);
      break;
    case RSA_PKCS1_PADDING:
      allowed = !is_pss_method(ctx);
      break;
    case RSA_PKCS1_OAEP_PADDING:
      allowed = !is_pss_method(ctx) && (ctx->operation & (EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT)) != 0;
      break;
    case RSA_PKCS1_PSS_PADDING:
      allowed = (ctx->operation & (EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY)) != 0;
      break;
    default:
      break;
  }
  if (!allowed) {
    return rsa_op_fail(EVP_R_INVALID_PADDING_MODE);
  }
  if ((mode == RSA_PKCS1_OAEP_PADDING || mode == RSA_PKCS1_PSS_PADDING) && rctx->md == nullptr) {
    rctx->md = EVP_sha1();
  }
  rctx->pad_mode = mode;
  return 1;
}

int set_salt_len(EVP_PKEY_CTX* ctx, int salt_len) {
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (salt_len < -2) {
    return 0;
  }
  if (pss_restricted(ctx) && salt_len != -2) {
    const int effective = salt_len == -1 ? static_cast<int>(EVP_MD_size(rctx->md)) : salt_len;
    if (effective < rctx->min_saltlen) {
      return rsa_op_fail(EVP_R_INVALID_PSS_SALTLEN);
    }
  }
  rctx->saltlen = salt_len;
  return 1;
}

int set_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (rctx->pad_mode == RSA_NO_PADDING) {
    return rsa_op_fail(EVP_R_INVALID_PADDING_CONTROL);
  }
  if (pss_restricted(ctx) && (md == nullptr || EVP_MD_type(md) != EVP_MD_type(rctx->md))) {
    return rsa_op_fail(EVP_R_DIGEST_DOES_NOT_MATCH_KEY);
  }
  rctx->md = md;
  return 1;
}

int set_mgf1_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  RSA_PKEY_CTX* rctx = settings(ctx);
  if (pss_restricted(ctx) &&
      (md == nullptr || rctx->mgf1md == nullptr || EVP_MD_type(md) != EVP_MD_type(rctx->mgf1md))) {
    return rsa_op_fail(EVP_R_INVALID_MGF1_MD);
  }
  rctx->mgf1md = md;
  return 1;
}

// The OAEP digest and label, with OAEP padding set.
int oaep_ctrl(RSA_PKEY_CTX* rctx, int type, void* p2) {
  switch (type) {
    case EVP_PKEY_CTRL_RSA_OAEP_MD:
      rctx->md = static_cast<const EVP_MD*>(p2);
      return 1;
    case EVP_PKEY_CTRL_GET_RSA_OAEP_MD:
      *static_cast<const EVP_MD**>(p2) = rctx->md;
      return 1;
    case EVP_PKEY_CTRL_RSA_OAEP_LABEL: {
      const auto* label = static_cast<const EVP_PKEY_CTX_RSA_OAEP_LABEL*>(p2);
      OPENSSL_free(rctx->oaep_label);
      rctx->oaep_label = label->data;
      rctx->oaep_labellen = label->len;
      return 1;
    }
    default:
      CBS_init(static_cast<CBS*>(p2), rctx->oaep_label, rctx->oaep_labellen);
      return 1;
  }
}

int pkey_rsa_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
  RSA_PKEY_CTX* rctx = settings(ctx);
  const bool pss = rctx->pad_mode == RSA_PKCS1_PSS_PADDING;
  const bool oaep_or_pss = pss || rctx->pad_mode == RSA_PKCS1_OAEP_PADDING;
  switch (type) {
    case EVP_PKEY_CTRL_MD:
      return set_md(ctx, static_cast<const EVP_MD*>(p2));
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD**>(p2) = rctx->md;
      return 1;
    case EVP_PKEY_CTRL_RSA_PADDING:
      return set_padding(ctx, p1);
    case EVP_PKEY_CTRL_GET_RSA_PADDING:
      *static_cast<int*>(p2) = rctx->pad_mode;
      return 1;
    case EVP_PKEY_CTRL_RSA_PSS_SALTLEN:
      return pss ? set_salt_len(ctx, p1) : rsa_op_fail(EVP_R_INVALID_PSS_SALTLEN);
    case EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN:
      if (!pss) {
        return rsa_op_fail(EVP_R_INVALID_PSS_SALTLEN);
      }
      *static_cast<int*>(p2) = rctx->saltlen;
      return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_BITS:
      if (p1 < 256) {
        return rsa_op_fail(EVP_R_INVALID_KEYBITS);
      }
      rctx->nbits = p1;
      return 1;
    case EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP:
      if (p2 == nullptr) {
        return 0;
      }
      BN_free(rctx->pub_exp);
      rctx->pub_exp = static_cast<BIGNUM*>(p2);
      return 1;
    case EVP_PKEY_CTRL_RSA_MGF1_MD:
      return oaep_or_pss ? set_mgf1_md(ctx, static_cast<const EVP_MD*>(p2)) : rsa_op_fail(EVP_R_INVALID_MGF1_MD);
    case EVP_PKEY_CTRL_GET_RSA_MGF1_MD:
      if (!oaep_or_pss) {
        return rsa_op_fail(EVP_R_INVALID_MGF1_MD);
      }
      *static_cast<const EVP_MD**>(p2) = rctx->mgf1md != nullptr ? rctx->mgf1md : rctx->md;
      return 1;
    case EVP_PKEY_CTRL_RSA_OAEP_MD:
    case EVP_PKEY_CTRL_GET_RSA_OAEP_MD:
    case EVP_PKEY_CTRL_RSA_OAEP_LABEL:
    case EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL:
      return rctx->pad_mode == RSA_PKCS1_OAEP_PADDING ? oaep_ctrl(rctx, type, p2)
                                                       : rsa_op_fail(EVP_R_INVALID_PADDING_CONTROL);
    default:
      return rsa_op_fail(EVP_R_COMMAND_NOT_SUPPORTED);
  }
}

void fill_common(EVP_PKEY_METHOD& method, int type) {
  method.pkey_id = type;
  method.init = pkey_rsa_init;
  method.copy = pkey_rsa_copy;
  method.cleanup = pkey_rsa_cleanup;
  method.keygen = pkey_rsa_keygen;
  method.sign = pkey_rsa_sign;
  method.verify = pkey_rsa_verify;
  method.ctrl = pkey_rsa_ctrl;
  method.ctrl_str = qiz::lc::evp::rsa_ctrl_str;
}

}  // namespace

namespace qiz::lc::evp {

void fill_rsa_pkey_method(EVP_PKEY_METHOD& method) {
  fill_common(method, EVP_PKEY_RSA);
  method.verify_recover = pkey_rsa_verify_recover;
  method.encrypt = pkey_rsa_encrypt;
  method.decrypt = pkey_rsa_decrypt;
}

void fill_rsa_pss_pkey_method(EVP_PKEY_METHOD& method) {
  fill_common(method, EVP_PKEY_RSA_PSS);
  method.sign_init = pkey_pss_init;
  method.verify_init = pkey_pss_init;
}

}  // namespace qiz::lc::evp
