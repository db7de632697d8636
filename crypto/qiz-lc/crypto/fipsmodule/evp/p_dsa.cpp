// DSA (FIPS 186) as a key operation: parameter and key generation, and
// signatures over a digest the caller computed, written as Dss-Sig-Value.
#include <cstring>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/dsa.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/nid.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace {

struct DsaPkeyData {
  int nbits;
  int qbits;
  const EVP_MD* pmd;  // parameter generation; null: chosen by qbits
  const EVP_MD* md;   // signatures; null: any digest length
};

int dsa_op_fail(int reason) {
  OPENSSL_PUT_ERROR(EVP, reason);
  return 0;
}

int dsa_missing_argument() {
  OPENSSL_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
  return 0;
}

DsaPkeyData* dsa_data(const EVP_PKEY_CTX* ctx) { return static_cast<DsaPkeyData*>(ctx->data); }

DSA* dsa_key_of(const EVP_PKEY* pkey) {
  return pkey != nullptr && pkey->type == EVP_PKEY_DSA ? static_cast<DSA*>(pkey->pkey) : nullptr;
}

int pkey_dsa_init(EVP_PKEY_CTX* ctx) {
  auto* data = static_cast<DsaPkeyData*>(OPENSSL_zalloc(sizeof(DsaPkeyData)));
  if (data == nullptr) {
    return 0;
  }
  data->nbits = 2048;
  data->qbits = 256;
  ctx->data = data;
  return 1;
}

int pkey_dsa_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
  if (src->data == nullptr || !pkey_dsa_init(dst)) {
    return 0;
  }
  *dsa_data(dst) = *dsa_data(src);
  return 1;
}

void pkey_dsa_cleanup(EVP_PKEY_CTX* ctx) {
  OPENSSL_free(ctx->data);
  ctx->data = nullptr;
}

const EVP_MD* dsa_paramgen_digest(const DsaPkeyData* data) {
  if (data->pmd != nullptr) {
    return data->pmd;
  }
  switch (data->qbits) {
    case 160:
      return EVP_sha1();
    case 224:
      return EVP_sha224();
    case 256:
      return EVP_sha256();
    default:
      return nullptr;
  }
}

int pkey_dsa_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  const DsaPkeyData* data = dsa_data(ctx);
  if (data == nullptr) {
    return dsa_missing_argument();
  }
  const EVP_MD* md = dsa_paramgen_digest(data);
  if (md == nullptr) {
    return dsa_op_fail(EVP_R_INVALID_OPERATION);
  }
  const qiz::lc::evp::GenerationProgress progress(ctx);
  DSA* dsa = DSA_new();
  if (dsa == nullptr || !progress.ok() ||
      !DSA_generate_parameters_ex(dsa, static_cast<unsigned>(data->nbits), md, progress.get())) {
    DSA_free(dsa);
    return 0;
  }
  return EVP_PKEY_assign_DSA(pkey, dsa);
}

int pkey_dsa_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  if (ctx->pkey == nullptr) {
    return dsa_missing_argument();
  }
  DSA* dsa = DSA_new();
  if (dsa == nullptr || !EVP_PKEY_assign_DSA(pkey, dsa)) {
    DSA_free(dsa);
    return 0;
  }
  return EVP_PKEY_copy_parameters(pkey, ctx->pkey) && DSA_generate_key(dsa);
}

// The digest length must be the chosen digest's, when one was chosen.
bool dsa_digest_fits(const DsaPkeyData* data, size_t digest_len) {
  if (data->md != nullptr && digest_len != EVP_MD_size(data->md)) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_INVALID_VALUE);
    return false;
  }
  return true;
}

int pkey_dsa_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest, size_t digest_len) {
  const DSA* dsa = dsa_key_of(ctx->pkey);
  if (dsa == nullptr) {
    return dsa_missing_argument();
  }
  const auto max_len = static_cast<size_t>(DSA_size(dsa));
  if (sig == nullptr) {
    *sig_len = max_len;
    return 1;
  }
  if (*sig_len < max_len) {
    return dsa_op_fail(EVP_R_BUFFER_TOO_SMALL);
  }
  if (!dsa_digest_fits(dsa_data(ctx), digest_len)) {
    return 0;
  }
  DSA_SIG* signature = DSA_do_sign(digest, digest_len, dsa);
  CBB cbb;
  CBB_zero(&cbb);
  uint8_t* der = nullptr;
  size_t der_len = 0;
  const bool ok = signature != nullptr && CBB_init(&cbb, digest_len) && DSA_SIG_marshal(&cbb, signature) &&
                  CBB_finish(&cbb, &der, &der_len);
  DSA_SIG_free(signature);
  if (!ok) {
    CBB_cleanup(&cbb);
    return 0;
  }
  std::memcpy(sig, der, der_len);
  *sig_len = der_len;
  OPENSSL_free(der);
  return 1;
}

int pkey_dsa_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest, size_t digest_len) {
  const DSA* dsa = dsa_key_of(ctx->pkey);
  if (dsa == nullptr || dsa_data(ctx) == nullptr) {
    return dsa_missing_argument();
  }
  if (!dsa_digest_fits(dsa_data(ctx), digest_len)) {
    return 0;
  }
  CBS cbs;
  CBS_init(&cbs, sig, sig_len);
  DSA_SIG* signature = DSA_SIG_parse(&cbs);
  // Trailing bytes would make one signature valid in many encodings.
  const bool valid =
      signature != nullptr && CBS_len(&cbs) == 0 && DSA_do_verify(digest, digest_len, signature, dsa) == 1;
  DSA_SIG_free(signature);
  return valid;
}

bool is_dsa_signature_digest(int nid) {
  switch (nid) {
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
    case NID_sha3_224:
    case NID_sha3_256:
    case NID_sha3_384:
    case NID_sha3_512:
      return true;
    default:
      return false;
  }
}

// FIPS 186-2 parameter generation knows these three.
bool is_dsa_paramgen_digest(int nid) { return nid == NID_sha1 || nid == NID_sha224 || nid == NID_sha256; }

int pkey_dsa_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
  DsaPkeyData* data = dsa_data(ctx);
  const auto* md = static_cast<const EVP_MD*>(p2);
  switch (type) {
    case EVP_PKEY_CTRL_MD:
      if (md == nullptr) {
        return 0;
      }
      if (!is_dsa_signature_digest(EVP_MD_type(md))) {
        return dsa_op_fail(EVP_R_INVALID_DIGEST_TYPE);
      }
      data->md = md;
      return 1;
    case EVP_PKEY_CTRL_GET_MD:
      *static_cast<const EVP_MD**>(p2) = data->md;
      return 1;
    case EVP_PKEY_CTRL_PEER_KEY:
      OPENSSL_PUT_ERROR(EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
      return -2;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_BITS:
      if (p1 < 512) {
        return -2;
      }
      data->nbits = p1;
      return 1;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS:
      if (p1 != 160 && p1 != 224 && p1 != 256) {
        return -2;
      }
      data->qbits = p1;
      return 1;
    case EVP_PKEY_CTRL_DSA_PARAMGEN_MD:
      if (md == nullptr || !is_dsa_paramgen_digest(EVP_MD_type(md))) {
        return dsa_op_fail(EVP_R_INVALID_DIGEST_TYPE);
      }
      data->pmd = md;
      return 1;
    default:
      return dsa_op_fail(EVP_R_COMMAND_NOT_SUPPORTED);
  }
}

int pkey_dsa_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
  const bool bits = std::strcmp(name, "dsa_paramgen_bits") == 0;
  if (bits || std::strcmp(name, "dsa_paramgen_q_bits") == 0) {
    int number = 0;
    if (!qiz::lc::evp::leading_decimal(value, 0, &number)) {
      return dsa_op_fail(EVP_R_INVALID_OPERATION);
    }
    return bits ? EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, number) : EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, number);
  }
  if (std::strcmp(name, "dsa_paramgen_md") == 0) {
    const EVP_MD* md = EVP_get_digestbyname(value);
    if (md == nullptr) {
      return dsa_op_fail(EVP_R_INVALID_DIGEST_TYPE);
    }
    return EVP_PKEY_CTX_set_dsa_paramgen_md(ctx, md);
  }
  return -2;
}

constexpr EVP_PKEY_METHOD dsa_method() {
  EVP_PKEY_METHOD method{};
  method.pkey_id = EVP_PKEY_DSA;
  method.init = pkey_dsa_init;
  method.copy = pkey_dsa_copy;
  method.cleanup = pkey_dsa_cleanup;
  method.keygen = pkey_dsa_keygen;
  method.sign = pkey_dsa_sign;
  method.verify = pkey_dsa_verify;
  method.paramgen = pkey_dsa_paramgen;
  method.ctrl = pkey_dsa_ctrl;
  method.ctrl_str = pkey_dsa_ctrl_str;
  return method;
}

// The convenience calls succeed only on a control result of exactly 1.
int dsa_paramgen_ctrl(EVP_PKEY_CTX* ctx, int cmd, int p1, void* p2) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN, cmd, p1, p2) == 1;
}

}  // namespace

namespace qiz::lc::evp {

const EVP_PKEY_METHOD kDsaPkeyMethod = dsa_method();

}  // namespace qiz::lc::evp

int EVP_PKEY_CTX_set_dsa_paramgen_bits(EVP_PKEY_CTX* ctx, int nbits) {
  return dsa_paramgen_ctrl(ctx, EVP_PKEY_CTRL_DSA_PARAMGEN_BITS, nbits, nullptr);
}

int EVP_PKEY_CTX_set_dsa_paramgen_q_bits(EVP_PKEY_CTX* ctx, int qbits) {
  return dsa_paramgen_ctrl(ctx, EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS, qbits, nullptr);
}

int EVP_PKEY_CTX_set_dsa_paramgen_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  return dsa_paramgen_ctrl(ctx, EVP_PKEY_CTRL_DSA_PARAMGEN_MD, 0, const_cast<EVP_MD*>(md));
}
