// The nine operation methods filled once on first use; the X25519, DH and
// DSA methods are constant data beside their functions.
#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace {

using qiz::lc::evp::fill_ec_pkey_method;
using qiz::lc::evp::fill_ed25519_pkey_method;
using qiz::lc::evp::fill_ed25519ph_pkey_method;
using qiz::lc::evp::fill_hkdf_pkey_method;
using qiz::lc::evp::fill_hmac_pkey_method;
using qiz::lc::evp::fill_kem_pkey_method;
using qiz::lc::evp::fill_pqdsa_pkey_method;
using qiz::lc::evp::fill_rsa_pkey_method;
using qiz::lc::evp::fill_rsa_pss_pkey_method;

template <void (*Fill)(EVP_PKEY_METHOD&)>
const EVP_PKEY_METHOD* built_once() {
  static EVP_PKEY_METHOD method;
  static CRYPTO_once_t once = CRYPTO_ONCE_INIT;
  CRYPTO_once(&once, [] {
    method = EVP_PKEY_METHOD{};
    Fill(method);
  });
  return &method;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_rsa_pkey_meth(void) { return built_once<fill_rsa_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_rsa_pss_pkey_meth(void) { return built_once<fill_rsa_pss_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_ec_pkey_meth(void) { return built_once<fill_ec_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_hkdf_pkey_meth(void) { return built_once<fill_hkdf_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_hmac_pkey_meth(void) { return built_once<fill_hmac_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_ed25519_pkey_meth(void) { return built_once<fill_ed25519_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_kem_pkey_meth(void) { return built_once<fill_kem_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_pqdsa_pkey_meth(void) { return built_once<fill_pqdsa_pkey_method>(); }
const EVP_PKEY_METHOD* EVP_PKEY_ed25519ph_pkey_meth(void) { return built_once<fill_ed25519ph_pkey_method>(); }
