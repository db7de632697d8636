// The PSS settings shared by RSA signing and verification.
#pragma once

#include <qiz-lc/evp.h>
#include <qiz-lc/rsa.h>

namespace kelvo::crypto::bindings {

// PSS with a salt as long as the digest (-1).
inline bool set_pss_padding(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, -1) == 1;
}

}  // namespace kelvo::crypto::bindings
