// Operation contexts: method lookup, duplication, controls, and preparing
// and running each operation.
#include <initializer_list>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace qiz::lc::evp {

int report_not_supported() {
  OPENSSL_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
  return 0;
}

void report_unsupported_algorithm(int type) {
  OPENSSL_PUT_ERROR(EVP, EVP_R_UNSUPPORTED_ALGORITHM);
  ERR_add_error_dataf("algorithm %d", type);
}

}  // namespace qiz::lc::evp

namespace {

using qiz::lc::evp::kDhPkeyMethod;
using qiz::lc::evp::kDsaPkeyMethod;
using qiz::lc::evp::kX25519PkeyMethod;
using qiz::lc::evp::report_not_supported;
using qiz::lc::evp::report_unsupported_algorithm;

const EVP_PKEY_METHOD* find_pkey_method(int type) {
  const EVP_PKEY_METHOD* (*const built[])() = {
      EVP_PKEY_rsa_pkey_meth,  EVP_PKEY_rsa_pss_pkey_meth, EVP_PKEY_ec_pkey_meth,
      EVP_PKEY_hkdf_pkey_meth, EVP_PKEY_hmac_pkey_meth,    EVP_PKEY_ed25519_pkey_meth,
      EVP_PKEY_kem_pkey_meth,  EVP_PKEY_pqdsa_pkey_meth,   EVP_PKEY_ed25519ph_pkey_meth,
  };
  for (auto getter : built) {
    const EVP_PKEY_METHOD* method = getter();
    if (method->pkey_id == type) {
      return method;
    }
  }
  for (const EVP_PKEY_METHOD* method : {&kX25519PkeyMethod, &kDhPkeyMethod, &kDsaPkeyMethod}) {
    if (method->pkey_id == type) {
      return method;
    }
  }
  return nullptr;
}

EVP_PKEY_CTX* new_ctx(EVP_PKEY* pkey, int type) {
  if (pkey != nullptr) {
    if (pkey->ameth == nullptr) {
      return nullptr;
    }
    type = pkey->ameth->pkey_id;
  }
  const EVP_PKEY_METHOD* method = find_pkey_method(type);
  if (method == nullptr) {
    report_unsupported_algorithm(type);
    return nullptr;
  }
  auto* ctx = static_cast<EVP_PKEY_CTX*>(OPENSSL_zalloc(sizeof(EVP_PKEY_CTX)));
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->pmeth = method;
  if (pkey != nullptr) {
    EVP_PKEY_up_ref(pkey);
    ctx->pkey = pkey;
  }
  if (method->init != nullptr && method->init(ctx) <= 0) {
    EVP_PKEY_free(ctx->pkey);
    OPENSSL_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Ends a context whose method data may be partly built: the cleanup slots
// free whatever is there.
void release(EVP_PKEY_CTX* ctx) {
  if (ctx->pmeth->cleanup != nullptr) {
    ctx->pmeth->cleanup(ctx);
  }
  EVP_PKEY_free(ctx->pkey);
  EVP_PKEY_free(ctx->peerkey);
  OPENSSL_free(ctx);
}

// Checks that the context was prepared for op and has the slot.
bool ready_for(const EVP_PKEY_CTX* ctx, bool has_slot, int op) {
  if (!has_slot) {
    report_not_supported();
    return false;
  }
  if (ctx->operation != op) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_INITIALIZED);
    return false;
  }
  return true;
}

int prepare(EVP_PKEY_CTX* ctx, bool has_slot, int op) {
  if (ctx == nullptr || ctx->pmeth == nullptr || !has_slot) {
    return report_not_supported();
  }
  ctx->operation = op;
  return 1;
}

// Runs a method's extra preparation step; a failure leaves the context
// unprepared.
int finish_prepare(EVP_PKEY_CTX* ctx, int (*step)(EVP_PKEY_CTX*)) {
  if (step != nullptr && !step(ctx)) {
    ctx->operation = EVP_PKEY_OP_UNDEFINED;
    return 0;
  }
  return 1;
}

}  // namespace

EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* pkey, ENGINE* /*engine*/) {
  return pkey == nullptr ? nullptr : new_ctx(pkey, EVP_PKEY_NONE);
}

EVP_PKEY_CTX* EVP_PKEY_CTX_new_id(int id, ENGINE* /*engine*/) { return new_ctx(nullptr, id); }

EVP_PKEY_CTX* EVP_PKEY_CTX_dup(EVP_PKEY_CTX* ctx) {
  if (ctx->pmeth == nullptr || ctx->pmeth->copy == nullptr) {
    return nullptr;
  }
  auto* copy = static_cast<EVP_PKEY_CTX*>(OPENSSL_zalloc(sizeof(EVP_PKEY_CTX)));
  if (copy == nullptr) {
    return nullptr;
  }
  copy->pmeth = ctx->pmeth;
  copy->engine = ctx->engine;
  copy->operation = ctx->operation;
  if (ctx->pkey != nullptr) {
    EVP_PKEY_up_ref(ctx->pkey);
    copy->pkey = ctx->pkey;
  }
  if (ctx->peerkey != nullptr) {
    EVP_PKEY_up_ref(ctx->peerkey);
    copy->peerkey = ctx->peerkey;
  }
  if (ctx->pmeth->copy(copy, ctx) <= 0) {
    // A copy slot may have built part of its data before failing.
    release(copy);
    OPENSSL_PUT_ERROR(EVP, EVP_R_METHOD_STEP_FAILED);
    return nullptr;
  }
  return copy;
}

void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) {
  if (ctx != nullptr) {
    release(ctx);
  }
}

int EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX* ctx, int key_type, int optype, int cmd, int p1, void* p2) {
  if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->ctrl == nullptr) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
    return 0;
  }
  if (key_type != -1 && key_type != ctx->pmeth->pkey_id) {
    return report_not_supported();
  }
  if (ctx->operation == EVP_PKEY_OP_UNDEFINED) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_NO_OPERATION_SET);
    return 0;
  }
  if (optype != -1 && (ctx->operation & optype) == 0) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_INVALID_OPERATION);
    return 0;
  }
  return ctx->pmeth->ctrl(ctx, cmd, p1, p2);
}

int EVP_PKEY_CTX_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
  if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->ctrl_str == nullptr) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_COMMAND_NOT_SUPPORTED);
    return -2;
  }
  return ctx->pmeth->ctrl_str(ctx, name, value);
}

int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY | EVP_PKEY_OP_VERIFYRECOVER, EVP_PKEY_CTRL_MD,
                           0, const_cast<EVP_MD*>(md));
}

int EVP_PKEY_CTX_md(EVP_PKEY_CTX* ctx, int optype, int cmd, const char* md_name) {
  const EVP_MD* md = md_name == nullptr ? nullptr : EVP_get_digestbyname(md_name);
  if (md == nullptr) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_INVALID_DIGEST_TYPE);
    return 0;
  }
  return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, 0, const_cast<EVP_MD*>(md));
}

namespace {

// A control of the RSA family: refused with reason 125 for other methods.
int rsa_family_ctrl(EVP_PKEY_CTX* ctx, int optype, int cmd, int p1, void* p2) {
  if (ctx == nullptr || ctx->pmeth == nullptr ||
      (ctx->pmeth->pkey_id != EVP_PKEY_RSA && ctx->pmeth->pkey_id != EVP_PKEY_RSA_PSS)) {
    return report_not_supported();
  }
  return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, p1, p2);
}

}  // namespace

int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int padding) {
  return rsa_family_ctrl(ctx, -1, EVP_PKEY_CTRL_RSA_PADDING, padding, nullptr);
}

int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX* ctx, int salt_len) {
  return rsa_family_ctrl(ctx, EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, salt_len, nullptr);
}

int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX* ctx, int bits) {
  return rsa_family_ctrl(ctx, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_BITS, bits, nullptr);
}

int EVP_PKEY_CTX_set_rsa_keygen_pubexp(EVP_PKEY_CTX* ctx, BIGNUM* e) {
  return rsa_family_ctrl(ctx, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP, 0, e);
}

int EVP_PKEY_CTX_set0_rsa_oaep_label(EVP_PKEY_CTX* ctx, uint8_t* label, size_t label_len) {
  EVP_PKEY_CTX_RSA_OAEP_LABEL owned = {label, label_len};
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT,
                           EVP_PKEY_CTRL_RSA_OAEP_LABEL, 0, &owned);
}

int EVP_PKEY_sign_init(EVP_PKEY_CTX* ctx) {
  const bool has_slot =
      ctx != nullptr && ctx->pmeth != nullptr && (ctx->pmeth->sign != nullptr || ctx->pmeth->sign_message != nullptr);
  return prepare(ctx, has_slot, EVP_PKEY_OP_SIGN) && finish_prepare(ctx, ctx->pmeth->sign_init);
}

int EVP_PKEY_verify_init(EVP_PKEY_CTX* ctx) {
  const bool has_slot = ctx != nullptr && ctx->pmeth != nullptr &&
                        (ctx->pmeth->verify != nullptr || ctx->pmeth->verify_message != nullptr);
  return prepare(ctx, has_slot, EVP_PKEY_OP_VERIFY) && finish_prepare(ctx, ctx->pmeth->verify_init);
}

int EVP_PKEY_derive_init(EVP_PKEY_CTX* ctx) {
  return prepare(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->derive != nullptr, EVP_PKEY_OP_DERIVE);
}

int EVP_PKEY_keygen_init(EVP_PKEY_CTX* ctx) {
  return prepare(ctx, ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->keygen != nullptr, EVP_PKEY_OP_KEYGEN);
}

int EVP_PKEY_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest, size_t digest_len) {
  if (!ready_for(ctx, ctx->pmeth->sign != nullptr, EVP_PKEY_OP_SIGN)) {
    return 0;
  }
  // A key object that holds no key yet is no key either.
  if (sig_len == nullptr || ctx->pkey == nullptr || ctx->pkey->pkey == nullptr) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  return ctx->pmeth->sign(ctx, sig, sig_len, digest, digest_len);
}

int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest, size_t digest_len) {
  if (!ready_for(ctx, ctx->pmeth->verify != nullptr, EVP_PKEY_OP_VERIFY)) {
    return 0;
  }
  return ctx->pmeth->verify(ctx, sig, sig_len, digest, digest_len);
}

int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
  const EVP_PKEY_METHOD* method = ctx->pmeth;
  if (method->ctrl == nullptr ||
      (method->derive == nullptr && method->encrypt == nullptr && method->decrypt == nullptr)) {
    return report_not_supported();
  }
  if (ctx->operation != EVP_PKEY_OP_DERIVE && ctx->operation != EVP_PKEY_OP_ENCRYPT &&
      ctx->operation != EVP_PKEY_OP_DECRYPT) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_INITIALIZED);
    return 0;
  }
  const int accepted = method->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 0, peer);
  if (accepted <= 0) {
    return 0;
  }
  if (accepted == 2) {
    return 1;  // the method took the peer without needing it stored
  }
  if (ctx->pkey == nullptr) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_NO_KEY_SET);
    return 0;
  }
  if (ctx->pkey->type != peer->type) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_DIFFERENT_KEY_TYPES);
    return 0;
  }
  if (!EVP_PKEY_missing_parameters(peer) && !EVP_PKEY_cmp_parameters(ctx->pkey, peer)) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_DIFFERENT_PARAMETERS);
    return 0;
  }
  EVP_PKEY_up_ref(peer);
  EVP_PKEY_free(ctx->peerkey);
  ctx->peerkey = peer;
  if (method->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 1, peer) <= 0) {
    EVP_PKEY_free(ctx->peerkey);
    ctx->peerkey = nullptr;
    return 0;
  }
  return 1;
}

int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, uint8_t* key, size_t* key_len) {
  if (!ready_for(ctx, ctx->pmeth->derive != nullptr, EVP_PKEY_OP_DERIVE)) {
    return 0;
  }
  return ctx->pmeth->derive(ctx, key, key_len);
}

int EVP_PKEY_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** out_pkey) {
  if (!ready_for(ctx, ctx->pmeth->keygen != nullptr, EVP_PKEY_OP_KEYGEN) || out_pkey == nullptr) {
    return 0;
  }
  if (*out_pkey == nullptr) {
    *out_pkey = EVP_PKEY_new();
    if (*out_pkey == nullptr) {
      OPENSSL_PUT_ERROR(EVP, EVP_R_METHOD_STEP_FAILED);
      return 0;
    }
  }
  if (!ctx->pmeth->keygen(ctx, *out_pkey)) {
    EVP_PKEY_free(*out_pkey);
    *out_pkey = nullptr;
    return 0;
  }
  return 1;
}

int EVP_PKEY_encapsulate(EVP_PKEY_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len, uint8_t* shared_secret,
                         size_t* shared_secret_len) {
  if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->encapsulate == nullptr) {
    return report_not_supported();
  }
  return ctx->pmeth->encapsulate(ctx, ciphertext, ciphertext_len, shared_secret, shared_secret_len) == 1;
}

int EVP_PKEY_decapsulate(EVP_PKEY_CTX* ctx, uint8_t* shared_secret, size_t* shared_secret_len,
                         const uint8_t* ciphertext, size_t ciphertext_len) {
  if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->decapsulate == nullptr) {
    return report_not_supported();
  }
  return ctx->pmeth->decapsulate(ctx, shared_secret, shared_secret_len, ciphertext, ciphertext_len) == 1;
}
