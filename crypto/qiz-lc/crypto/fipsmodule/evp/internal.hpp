// Key objects, their per-type key methods and operation methods, the
// operation context, and what DigestSign and the digest layer's HMAC mode
// share with the HMAC method.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/evp.h>
#include <qiz-lc/thread.h>

struct evp_pkey_st {
  CRYPTO_refcount_t references;
  int type;    // 0 when empty
  void* pkey;  // the type's material, owned through ameth->pkey_free
  const EVP_PKEY_ASN1_METHOD* ameth;
};

// How a key type reads and writes its keys; constant per type.
struct evp_pkey_asn1_method_st {
  int pkey_id;
  uint8_t oid[11];  // DER contents of the algorithm identifier
  uint8_t oid_len;  // 0 for types without one
  const char* pem_str;
  const char* info;

  int (*pub_decode)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key);
  int (*pub_encode)(CBB* out, const EVP_PKEY* key);
  int (*pub_cmp)(const EVP_PKEY* a, const EVP_PKEY* b);
  int (*priv_decode)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS* pubkey);
  int (*priv_encode)(CBB* out, const EVP_PKEY* key);
  int (*priv_encode_v2)(CBB* out, const EVP_PKEY* key);
  int (*set_priv_raw)(EVP_PKEY* pkey, const uint8_t* priv, size_t priv_len, const uint8_t* pub, size_t pub_len);
  int (*set_pub_raw)(EVP_PKEY* pkey, const uint8_t* in, size_t len);
  int (*get_priv_raw)(const EVP_PKEY* pkey, uint8_t* out, size_t* out_len);
  int (*get_pub_raw)(const EVP_PKEY* pkey, uint8_t* out, size_t* out_len);
  int (*get_priv_seed)(const EVP_PKEY* pkey, uint8_t* out, size_t* out_len);
  int (*pkey_opaque)(const EVP_PKEY* pkey);
  int (*pkey_size)(const EVP_PKEY* pkey);
  int (*pkey_bits)(const EVP_PKEY* pkey);
  int (*param_missing)(const EVP_PKEY* pkey);
  int (*param_copy)(EVP_PKEY* to, const EVP_PKEY* from);
  int (*param_cmp)(const EVP_PKEY* a, const EVP_PKEY* b);
  void (*pkey_free)(EVP_PKEY* pkey);
};

// How a key type runs operations; every slot but pkey_id is optional.
struct evp_pkey_method_st {
  int pkey_id;
  int (*init)(EVP_PKEY_CTX* ctx);
  int (*copy)(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src);
  void (*cleanup)(EVP_PKEY_CTX* ctx);
  int (*keygen)(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey);
  int (*sign_init)(EVP_PKEY_CTX* ctx);
  int (*sign)(EVP_PKEY_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* tbs, size_t tbs_len);
  int (*sign_message)(EVP_PKEY_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* tbs, size_t tbs_len);
  int (*verify_init)(EVP_PKEY_CTX* ctx);
  int (*verify)(EVP_PKEY_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* tbs, size_t tbs_len);
  int (*verify_message)(EVP_PKEY_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* tbs, size_t tbs_len);
  int (*verify_recover)(EVP_PKEY_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig, size_t sig_len);
  int (*encrypt)(EVP_PKEY_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);
  int (*decrypt)(EVP_PKEY_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in, size_t in_len);
  int (*derive)(EVP_PKEY_CTX* ctx, uint8_t* key, size_t* key_len);
  int (*paramgen)(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey);
  int (*ctrl)(EVP_PKEY_CTX* ctx, int type, int p1, void* p2);
  int (*ctrl_str)(EVP_PKEY_CTX* ctx, const char* type, const char* value);
  int (*keygen_deterministic)(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, const uint8_t* seed, size_t* seed_len);
  int (*encapsulate_deterministic)(EVP_PKEY_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len,
                                   uint8_t* shared_secret, size_t* shared_secret_len, const uint8_t* seed,
                                   size_t* seed_len);
  int (*encapsulate)(EVP_PKEY_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len, uint8_t* shared_secret,
                     size_t* shared_secret_len);
  int (*decapsulate)(EVP_PKEY_CTX* ctx, uint8_t* shared_secret, size_t* shared_secret_len, const uint8_t* ciphertext,
                     size_t ciphertext_len);
};

struct evp_pkey_ctx_st {
  const EVP_PKEY_METHOD* pmeth;
  ENGINE* engine;     // always null
  EVP_PKEY* pkey;     // one reference held, may be null
  EVP_PKEY* peerkey;  // one reference held, may be null
  int operation;      // EVP_PKEY_OP_*
  void* data;         // the method's, released by its cleanup
  void* app_data;
  int (*pkey_gencb)(EVP_PKEY_CTX* ctx);
  int keygen_info[2];
};

// The operation methods built on first use, each once.
QIZ_LC_BEGIN_DECLS
const EVP_PKEY_METHOD* EVP_PKEY_rsa_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_rsa_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_rsa_pss_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_rsa_pss_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_ec_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_ec_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_hkdf_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_hkdf_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_hmac_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_hmac_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_ed25519_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_ed25519_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_kem_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_kem_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_pqdsa_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_pqdsa_pkey_meth);
const EVP_PKEY_METHOD* EVP_PKEY_ed25519ph_pkey_meth(void) QIZ_LC_SYMBOL(EVP_PKEY_ed25519ph_pkey_meth);
QIZ_LC_END_DECLS

namespace qiz::lc::evp {

void fill_ec_pkey_method(EVP_PKEY_METHOD& method);
void fill_ed25519_pkey_method(EVP_PKEY_METHOD& method);
void fill_ed25519ph_pkey_method(EVP_PKEY_METHOD& method);

// The constant operation methods, searched after the built ones.
extern const EVP_PKEY_METHOD kX25519PkeyMethod;
extern const EVP_PKEY_METHOD kDhPkeyMethod;
extern const EVP_PKEY_METHOD kDsaPkeyMethod;

// Reason 125 (the key type has no such operation); returns 0.
int report_not_supported();

// Reason 128 with the unknown type's number attached.
void report_unsupported_algorithm(int type);

// Write every slot of the HKDF, HMAC, KEM, RSA, RSA-PSS and ML-DSA
// operation methods.
void fill_hkdf_pkey_method(EVP_PKEY_METHOD& method);
void fill_hmac_pkey_method(EVP_PKEY_METHOD& method);
void fill_kem_pkey_method(EVP_PKEY_METHOD& method);
void fill_rsa_pkey_method(EVP_PKEY_METHOD& method);
void fill_rsa_pss_pkey_method(EVP_PKEY_METHOD& method);
void fill_pqdsa_pkey_method(EVP_PKEY_METHOD& method);

// The RSA family's ctrl_str slot.
int rsa_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value);

// A decimal number from min to INT_MAX at the front of text, without the C
// locale; what follows its digits is ignored. false when there is none.
bool leading_decimal(const char* text, int min, int* out);

// The context's progress callback as a big-number generator callback, for
// as long as this lives. get() is null when the context has none; ok() is
// false when one was wanted but could not be made.
class GenerationProgress {
 public:
  explicit GenerationProgress(EVP_PKEY_CTX* ctx);
  ~GenerationProgress();
  GenerationProgress(const GenerationProgress&) = delete;
  GenerationProgress& operator=(const GenerationProgress&) = delete;
  bool ok() const { return ok_; }
  BN_GENCB* get() const { return callback_; }

 private:
  BN_GENCB* callback_;
  bool ok_;
};

// The Diffie-Hellman method's operation data.
struct DhPkeyData {
  int pad;  // 0: derived secrets lose their leading zero bytes
  int prime_len;
  int generator;
};

// The key method of a type from the eleven-entry table, or null.
const EVP_PKEY_ASN1_METHOD* find_asn1_method(int type);

// Frees the present material through the old method, then attaches method
// (may be null) and material.
void set_method(EVP_PKEY* pkey, const EVP_PKEY_ASN1_METHOD* method, void* material);

// Sets a byte value through a control; the control's result.
using SetBytes = int (*)(EVP_PKEY_CTX* ctx, const uint8_t* bytes, size_t len);

// The text controls' values: the text (refused, 0, beyond
// EVP_PKEY_CTRL_STR_MAX bytes) or the bytes of its hex digits (0 when it is
// not hex).
int ctrl_str_text(EVP_PKEY_CTX* ctx, const char* value, SetBytes set);
int ctrl_str_hex(EVP_PKEY_CTX* ctx, const char* value, SetBytes set);

// The key material of the Curve25519 types, one heap record per key.
// Ed25519 (and Ed25519ph): the 32-byte seed, then the 32-byte public key; a
// public-only key holds just the public half. X25519: the public value, then
// the private scalar.
struct Curve25519Key {
  uint8_t bytes[64];
  uint8_t has_private;
};
inline constexpr size_t kEd25519PublicAt = 32;
inline constexpr size_t kX25519PrivateAt = 32;

// The signing context of the ML-DSA and Ed25519ph operations.
struct SigningContext {
  uint8_t bytes[255];
  size_t len;
};

// Commands 3 and 4: set (at most 255 bytes, present unless empty; else
// reason 133) or point params at the context (none when empty).
int set_signing_context(SigningContext* context, const EVP_PKEY_CTX_SIGNATURE_CONTEXT_PARAMS* params);
int get_signing_context(const SigningContext* context, EVP_PKEY_CTX_SIGNATURE_CONTEXT_PARAMS* params);

// The context's bytes to pass on: none when empty.
const uint8_t* signing_context_bytes(const SigningContext* context);

// An HMAC key's material.
struct HmacKey {
  uint8_t* bytes;  // null when empty
  size_t len;
};

// Whether the digest context runs in HMAC mode.
bool in_hmac_mode(const EVP_MD_CTX* ctx);

// Keys the HMAC of the key context with its key's bytes and digest; 0 when
// any is missing.
int hmac_rekey(EVP_PKEY_CTX* pctx);

// The digest context's update in HMAC mode, and the MAC of a key context.
int hmac_mode_update(EVP_MD_CTX* ctx, const void* data, size_t len);
int hmac_mode_final(EVP_PKEY_CTX* pctx, uint8_t* out, unsigned* out_len);

}  // namespace qiz::lc::evp
