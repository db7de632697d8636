// Owners and helpers shared by the key-object, context, DigestSign, HMAC,
// HKDF and parser tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/evp.h>

#include "crypto/testing/hex.hpp"

namespace qiz::lc::evp_testing {

using kelvo::crypto::testing::Bytes;

struct PkeyFree {
  void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

class ScopedMdCtx {
 public:
  ScopedMdCtx() { EVP_MD_CTX_init(&ctx_); }
  ~ScopedMdCtx() { EVP_MD_CTX_cleanup(&ctx_); }
  ScopedMdCtx(const ScopedMdCtx&) = delete;
  ScopedMdCtx& operator=(const ScopedMdCtx&) = delete;
  EVP_MD_CTX* get() { return &ctx_; }

 private:
  EVP_MD_CTX ctx_;
};

constexpr std::uint32_t evp_error(int reason) { return ERR_PACK(ERR_LIB_EVP, reason); }

// The text attached to the newest error, empty when none.
std::string last_error_data();

Bytes to_bytes(std::string_view text);

// The bytes of a file under the published vectors' root; empty when absent.
Bytes vector_file(const char* path);

// An HMAC key generated the public way: the key bytes set on an HMAC
// context, then key generation.
UniquePkey hmac_key(const Bytes& key);

// The HMAC of message through HMAC_Init_ex, HMAC_Update and HMAC_Final.
Bytes reference_hmac(const EVP_MD* md, const Bytes& key, const Bytes& message);

// The HMAC of message through DigestSign with an HMAC key; empty on failure.
Bytes digest_sign_hmac(const EVP_MD* md, EVP_PKEY* key, const Bytes& message);

// What cbb holds, finished; empty (and cbb cleaned up) on failure.
Bytes finish_der(CBB* cbb);

// A PrivateKeyInfo version 0 whose privateKey OCTET STRING holds one element
// of tag with contents inner.
Bytes private_key_info(const Bytes& oid, CBS_ASN1_TAG tag, const Bytes& inner);

// The key parsed from the whole of der, or null.
UniquePkey parse_private_key(const Bytes& der);

// The key method's priv_encode output; empty on failure.
Bytes encode_private_key(const EVP_PKEY* pkey);

// The key parsed from the whole of der as a SubjectPublicKeyInfo, or null.
UniquePkey parse_public_key(const Bytes& der);

// What one of the key method's encoders writes; empty on failure.
Bytes encode_with(int (*EVP_PKEY_ASN1_METHOD::*slot)(CBB*, const EVP_PKEY*), const EVP_PKEY* pkey);

// The signature of message through DigestSign, sized by its own query;
// empty on failure.
Bytes digest_sign(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& message);

// Whether DigestVerify accepts sig over message.
bool digest_verify(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& sig, const Bytes& message);

// Runs an encrypt or decrypt slot into a buffer of the key's size; empty on
// failure.
Bytes run_slot(int (*slot)(EVP_PKEY_CTX*, uint8_t*, size_t*, const uint8_t*, size_t), EVP_PKEY_CTX* ctx,
               const Bytes& in);

// An RSA context for operation (encrypt or decrypt) with OAEP over SHA-256
// and label; this layer has no preparing call for either.
UniquePkeyCtx rsa_oaep_context(EVP_PKEY* key, int operation, const char* label);

}  // namespace qiz::lc::evp_testing
