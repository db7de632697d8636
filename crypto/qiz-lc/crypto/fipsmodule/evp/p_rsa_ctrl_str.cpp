// The RSA family's text controls, each turned into its numeric control.
#include <cstring>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace {

using qiz::lc::evp::leading_decimal;

constexpr int kSignOrVerify = EVP_PKEY_OP_SIGN | EVP_PKEY_OP_VERIFY;
constexpr int kCrypt = EVP_PKEY_OP_ENCRYPT | EVP_PKEY_OP_DECRYPT;

int refuse(int reason) {
  OPENSSL_PUT_ERROR(EVP, reason);
  return -2;
}

int padding_mode(EVP_PKEY_CTX* ctx, const char* value) {
  const struct {
    const char* name;
    int mode;
  } kModes[] = {{"pkcs1", RSA_PKCS1_PADDING},
                {"none", RSA_NO_PADDING},
                {"oaep", RSA_PKCS1_OAEP_PADDING},
                {"oeap", RSA_PKCS1_OAEP_PADDING},
                {"pss", RSA_PKCS1_PSS_PADDING}};
  for (const auto& mode : kModes) {
    if (std::strcmp(value, mode.name) == 0) {
      return EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_RSA_PADDING, mode.mode, nullptr);
    }
  }
  return refuse(EVP_R_UNKNOWN_PADDING_NAME);
}

int salt_len(EVP_PKEY_CTX* ctx, const char* value) {
  int salt = -1;
  if (std::strcmp(value, "digest") != 0 && std::strcmp(value, "-1") != 0 && !leading_decimal(value, 0, &salt)) {
    return refuse(EVP_R_NO_PARAMETERS_SET);
  }
  return EVP_PKEY_CTX_ctrl(ctx, -1, kSignOrVerify, EVP_PKEY_CTRL_RSA_PSS_SALTLEN, salt, nullptr);
}

int keygen_bits(EVP_PKEY_CTX* ctx, const char* value) {
  int bits = 0;
  if (!leading_decimal(value, 1, &bits)) {
    return refuse(EVP_R_NO_PARAMETERS_SET);
  }
  return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_BITS, bits, nullptr);
}

int keygen_exponent(EVP_PKEY_CTX* ctx, const char* value) {
  BIGNUM* e = nullptr;
  if (!BN_asc2bn(&e, value)) {
    return -2;
  }
  const int result = EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP, 0, e);
  if (result <= 0) {
    BN_free(e);
  }
  return result;
}

int oaep_label(EVP_PKEY_CTX* ctx, const char* value) {
  EVP_PKEY_CTX_RSA_OAEP_LABEL label = {nullptr, 0};
  label.data = OPENSSL_hexstr2buf(value, &label.len);
  if (label.data == nullptr) {
    return 0;
  }
  const int result = EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, kCrypt, EVP_PKEY_CTRL_RSA_OAEP_LABEL, 0, &label);
  if (result <= 0) {
    OPENSSL_free(label.data);
  }
  return result;
}

}  // namespace

namespace qiz::lc::evp {

int rsa_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
  if (value == nullptr) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_MISSING_CONTROL_VALUE);
    return 0;
  }
  if (std::strcmp(name, "rsa_padding_mode") == 0) {
    return padding_mode(ctx, value);
  }
  if (std::strcmp(name, "rsa_pss_saltlen") == 0) {
    return salt_len(ctx, value);
  }
  if (std::strcmp(name, "rsa_keygen_bits") == 0) {
    return keygen_bits(ctx, value);
  }
  if (std::strcmp(name, "rsa_keygen_pubexp") == 0) {
    return keygen_exponent(ctx, value);
  }
  if (std::strcmp(name, "rsa_mgf1_md") == 0) {
    return EVP_PKEY_CTX_md(ctx, kSignOrVerify | EVP_PKEY_OP_VERIFYRECOVER | kCrypt, EVP_PKEY_CTRL_RSA_MGF1_MD, value);
  }
  if (std::strcmp(name, "rsa_oaep_md") == 0) {
    return EVP_PKEY_CTX_md(ctx, kCrypt, EVP_PKEY_CTRL_RSA_OAEP_MD, value);
  }
  if (std::strcmp(name, "rsa_oaep_label") == 0) {
    return oaep_label(ctx, value);
  }
  return -2;
}

}  // namespace qiz::lc::evp
