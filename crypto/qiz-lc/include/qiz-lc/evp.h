// Generic key objects (EVP_PKEY), key-operation contexts (EVP_PKEY_CTX),
// DigestSign/DigestVerify, and the SubjectPublicKeyInfo and PKCS#8 parsers.
// Functions return 1 on success and 0 on failure unless said otherwise and
// report the reason on the error queue with library 6 (ERR_LIB_EVP).
#ifndef QIZ_LC_EVP_H
#define QIZ_LC_EVP_H

#include <qiz-lc/base.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/ec_key.h>
#include <qiz-lc/nid.h>

QIZ_LC_BEGIN_DECLS

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_method_st EVP_PKEY_METHOD;
typedef struct evp_pkey_asn1_method_st EVP_PKEY_ASN1_METHOD;

// Key types.
#define EVP_PKEY_NONE NID_undef
#define EVP_PKEY_RSA NID_rsaEncryption
#define EVP_PKEY_RSA_PSS NID_rsassaPss
#define EVP_PKEY_EC NID_X9_62_id_ecPublicKey
#define EVP_PKEY_DSA NID_dsa
#define EVP_PKEY_DH NID_dhKeyAgreement
#define EVP_PKEY_X25519 NID_X25519
#define EVP_PKEY_ED25519 NID_ED25519
#define EVP_PKEY_ED25519PH NID_ED25519ph
#define EVP_PKEY_PQDSA NID_PQDSA
#define EVP_PKEY_KEM NID_kem
#define EVP_PKEY_HKDF NID_hkdf
#define EVP_PKEY_HMAC NID_hmac

// Operations a context is prepared for; also bit masks for the controls.
#define EVP_PKEY_OP_UNDEFINED 0
#define EVP_PKEY_OP_KEYGEN (1 << 2)
#define EVP_PKEY_OP_SIGN (1 << 3)
#define EVP_PKEY_OP_VERIFY (1 << 4)
#define EVP_PKEY_OP_VERIFYRECOVER (1 << 5)
#define EVP_PKEY_OP_ENCRYPT (1 << 6)
#define EVP_PKEY_OP_DECRYPT (1 << 7)
#define EVP_PKEY_OP_DERIVE (1 << 8)
#define EVP_PKEY_OP_PARAMGEN (1 << 9)

// Control commands common to every method.
#define EVP_PKEY_CTRL_MD 1
#define EVP_PKEY_CTRL_GET_MD 2
#define EVP_PKEY_CTRL_PEER_KEY 3
// The signing context of the ML-DSA and Ed25519ph methods (the same numbers
// as the peer-key command and the one after it); p2 points at an
// EVP_PKEY_CTX_SIGNATURE_CONTEXT_PARAMS.
#define EVP_PKEY_CTRL_SIGNING_CONTEXT 3
#define EVP_PKEY_CTRL_GET_SIGNING_CONTEXT 4
// Method commands.
#define EVP_PKEY_CTRL_RSA_PADDING 4097
#define EVP_PKEY_CTRL_GET_RSA_PADDING 4098
#define EVP_PKEY_CTRL_RSA_PSS_SALTLEN 4099
#define EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN 4100
#define EVP_PKEY_CTRL_RSA_KEYGEN_BITS 4101
#define EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP 4102
#define EVP_PKEY_CTRL_RSA_OAEP_MD 4103
#define EVP_PKEY_CTRL_GET_RSA_OAEP_MD 4104
#define EVP_PKEY_CTRL_RSA_MGF1_MD 4105
#define EVP_PKEY_CTRL_GET_RSA_MGF1_MD 4106
// p2 is an EVP_PKEY_CTX_RSA_OAEP_LABEL whose bytes (from OPENSSL_malloc)
// the context takes over.
#define EVP_PKEY_CTRL_RSA_OAEP_LABEL 4107
// p2 is a CBS pointed at the label.
#define EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL 4108
typedef struct {
  uint8_t *data;
  size_t len;
} EVP_PKEY_CTX_RSA_OAEP_LABEL;
#define EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID 4109
#define EVP_PKEY_CTRL_HKDF_MODE 4110
#define EVP_PKEY_CTRL_HKDF_MD 4111
#define EVP_PKEY_CTRL_HKDF_KEY 4112
#define EVP_PKEY_CTRL_HKDF_SALT 4113
#define EVP_PKEY_CTRL_HKDF_INFO 4114
#define EVP_PKEY_CTRL_SET_MAC_KEY 4118
#define EVP_PKEY_CTRL_DH_PAD 4115
#define EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN 4116
#define EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR 4117
#define EVP_PKEY_CTRL_DSA_PARAMGEN_BITS 4119
#define EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS 4120
#define EVP_PKEY_CTRL_DSA_PARAMGEN_MD 4121

// HKDF modes.
#define EVP_PKEY_HKDEF_MODE_EXTRACT_AND_EXPAND 0
#define EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY 1
#define EVP_PKEY_HKDEF_MODE_EXPAND_ONLY 2

// The longest text value the text controls take.
#define EVP_PKEY_CTRL_STR_MAX 32767

// Reasons (library 6).
#define EVP_R_METHOD_STEP_FAILED 6
#define EVP_R_INTERNAL_FAILURE 68
#define EVP_R_BUFFER_TOO_SMALL 100
#define EVP_R_COMMAND_NOT_SUPPORTED 101
#define EVP_R_DECODE_ERROR 102
#define EVP_R_DIFFERENT_KEY_TYPES 103
#define EVP_R_DIFFERENT_PARAMETERS 104
#define EVP_R_EXPECTING_AN_RSA_KEY 107
#define EVP_R_ENCODE_ERROR 105
#define EVP_R_EXPECTING_AN_EC_KEY 106
// 109 is both an unknown curve name and a padding mode not allowed here.
#define EVP_R_INVALID_CURVE 109
#define EVP_R_INVALID_PADDING_MODE 109
#define EVP_R_INVALID_DIGEST_TYPE 111
#define EVP_R_INVALID_KEYBITS 112
#define EVP_R_INVALID_MGF1_MD 113
#define EVP_R_INVALID_OPERATION 114
#define EVP_R_INVALID_PADDING_CONTROL 115
#define EVP_R_INVALID_PSS_SALTLEN 116
#define EVP_R_KEYS_NOT_SET 117
#define EVP_R_MISSING_PARAMETERS 118
#define EVP_R_NO_DEFAULT_DIGEST 119
#define EVP_R_NO_KEY_SET 120
#define EVP_R_NO_OPERATION_SET 123
#define EVP_R_NO_PARAMETERS_SET 124
#define EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE 125
#define EVP_R_OPERATION_NOT_INITIALIZED 126
#define EVP_R_UNSUPPORTED_ALGORITHM 128
#define EVP_R_NOT_A_PRIVATE_KEY 130
#define EVP_R_INVALID_SIGNATURE 131
#define EVP_R_INVALID_VALUE 133
#define EVP_R_INVALID_PEER_KEY 134
#define EVP_R_INVALID_BUFFER_SIZE 137
#define EVP_R_UNKNOWN_PADDING_NAME 143
#define EVP_R_MISSING_CONTROL_VALUE 144
#define EVP_R_DIGEST_DOES_NOT_MATCH_KEY 500
#define EVP_R_INVALID_PSS_SALT_LEN_FOR_KEY 501

// Key objects.

// An empty key holding one reference.
EVP_PKEY *EVP_PKEY_new(void) QIZ_LC_SYMBOL(EVP_PKEY_new);
// Drops a reference; the last one releases the material. Null is fine.
void EVP_PKEY_free(EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_free);
int EVP_PKEY_up_ref(EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_up_ref);
int EVP_PKEY_id(const EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_id);
// Largest signature or output in bytes, and the size in bits; 0 when the key
// type does not say.
int EVP_PKEY_size(const EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_size);
int EVP_PKEY_bits(const EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_bits);
// Frees the material and gives the key the type without material; with a
// null key only checks that the type exists (reason 128 when not).
int EVP_PKEY_set_type(EVP_PKEY *pkey, int type) QIZ_LC_SYMBOL(EVP_PKEY_set_type);

typedef struct rsa_st RSA;
typedef struct bignum_st BIGNUM;
typedef struct dsa_st DSA;
typedef struct dh_st DH;
// Attaches the RSA key, taking over the caller's reference; 0 for none.
int EVP_PKEY_assign_RSA(EVP_PKEY *pkey, RSA *key) QIZ_LC_SYMBOL(EVP_PKEY_assign_RSA);
// The same, keeping the caller's reference.
int EVP_PKEY_set1_RSA(EVP_PKEY *pkey, RSA *key) QIZ_LC_SYMBOL(EVP_PKEY_set1_RSA);
// Attaches the DSA key, taking over the caller's reference; 0 for none.
int EVP_PKEY_assign_DSA(EVP_PKEY *pkey, DSA *key) QIZ_LC_SYMBOL(EVP_PKEY_assign_DSA);
// Attaches material of the type: RSA, DSA and EC keys through their typed
// calls, a DH key for EVP_PKEY_DH, otherwise through EVP_PKEY_set_type.
// Takes over the caller's reference; 0 for no material.
int EVP_PKEY_assign(EVP_PKEY *pkey, int type, void *key) QIZ_LC_SYMBOL(EVP_PKEY_assign);
// The RSA key of an RSA or RSA-PSS key (borrowed); reason 107 otherwise.
RSA *EVP_PKEY_get0_RSA(const EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_get0_RSA);
int EVP_PKEY_missing_parameters(const EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_missing_parameters);
// 1 equal, 0 different, -1 different types, -2 when the type has no
// parameters to compare.
int EVP_PKEY_cmp_parameters(const EVP_PKEY *a, const EVP_PKEY *b) QIZ_LC_SYMBOL(EVP_PKEY_cmp_parameters);
int EVP_PKEY_copy_parameters(EVP_PKEY *to, const EVP_PKEY *from) QIZ_LC_SYMBOL(EVP_PKEY_copy_parameters);

// Operation contexts. Engines are always null.

EVP_PKEY_CTX *EVP_PKEY_CTX_new(EVP_PKEY *pkey, ENGINE *engine) QIZ_LC_SYMBOL(EVP_PKEY_CTX_new);
// A context of the type without a key; reason 128 ("algorithm N") when no
// method has it.
EVP_PKEY_CTX *EVP_PKEY_CTX_new_id(int id, ENGINE *engine) QIZ_LC_SYMBOL(EVP_PKEY_CTX_new_id);
EVP_PKEY_CTX *EVP_PKEY_CTX_dup(EVP_PKEY_CTX *ctx) QIZ_LC_SYMBOL(EVP_PKEY_CTX_dup);
void EVP_PKEY_CTX_free(EVP_PKEY_CTX *ctx) QIZ_LC_SYMBOL(EVP_PKEY_CTX_free);

// key_type -1 and optype -1 mean any. Returns the method's result: 1
// success, 0 failure, -2 value rejected.
int EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX *ctx, int key_type, int optype, int cmd, int p1, void *p2)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_ctrl);
// A named text control; -2 for a name the method does not know.
int EVP_PKEY_CTX_ctrl_str(EVP_PKEY_CTX *ctx, const char *name, const char *value) QIZ_LC_SYMBOL(EVP_PKEY_CTX_ctrl_str);
int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_signature_md);
// The digest by name (reason 111 when unknown) through the control.
int EVP_PKEY_CTX_md(EVP_PKEY_CTX *ctx, int optype, int cmd, const char *md_name) QIZ_LC_SYMBOL(EVP_PKEY_CTX_md);
// The RSA family's controls; other methods refuse them with reason 125.
int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX *ctx, int padding) QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_rsa_padding);
int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX *ctx, int salt_len) QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_rsa_pss_saltlen);
int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX *ctx, int bits) QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_rsa_keygen_bits);
// Takes over e when it succeeds.
int EVP_PKEY_CTX_set_rsa_keygen_pubexp(EVP_PKEY_CTX *ctx, BIGNUM *e)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_rsa_keygen_pubexp);
// RSA contexts prepared for encryption or decryption only; takes over label
// (from OPENSSL_malloc) when it succeeds.
int EVP_PKEY_CTX_set0_rsa_oaep_label(EVP_PKEY_CTX *ctx, uint8_t *label, size_t label_len)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set0_rsa_oaep_label);

int EVP_PKEY_CTX_hkdf_mode(EVP_PKEY_CTX *ctx, int mode) QIZ_LC_SYMBOL(EVP_PKEY_CTX_hkdf_mode);
int EVP_PKEY_CTX_set1_hkdf_key(EVP_PKEY_CTX *ctx, const uint8_t *key, size_t key_len)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set1_hkdf_key);
int EVP_PKEY_CTX_set1_hkdf_salt(EVP_PKEY_CTX *ctx, const uint8_t *salt, size_t salt_len)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set1_hkdf_salt);
// Appends to the info collected so far.
int EVP_PKEY_CTX_add1_hkdf_info(EVP_PKEY_CTX *ctx, const uint8_t *info, size_t info_len)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_add1_hkdf_info);

// The signing context of ML-DSA and Ed25519ph, at most 255 bytes.
typedef struct {
  const uint8_t *context;
  size_t context_len;
} EVP_PKEY_CTX_SIGNATURE_CONTEXT_PARAMS;

// Chooses the ML-KEM set (NID_MLKEM512, 768 or 1024) of a KEM context
// without a key: reason 114 when the context has a key, 128 for another
// number.
int EVP_PKEY_CTX_kem_set_params(EVP_PKEY_CTX *ctx, int nid) QIZ_LC_SYMBOL(EVP_PKEY_CTX_kem_set_params);
// A public key of the ML-KEM or ML-DSA set nid from its raw encoding, which
// must have the set's length (reason 137).
EVP_PKEY *EVP_PKEY_kem_new_raw_public_key(int nid, const uint8_t *in, size_t len)
    QIZ_LC_SYMBOL(EVP_PKEY_kem_new_raw_public_key);
EVP_PKEY *EVP_PKEY_pqdsa_new_raw_public_key(int nid, const uint8_t *in, size_t len)
    QIZ_LC_SYMBOL(EVP_PKEY_pqdsa_new_raw_public_key);
// An X25519, Ed25519 or Ed25519ph public key from its 32 bytes (reason 128
// for another type, 102 for another length).
EVP_PKEY *EVP_PKEY_new_raw_public_key(int type, ENGINE *engine, const uint8_t *in, size_t len)
    QIZ_LC_SYMBOL(EVP_PKEY_new_raw_public_key);
// EC keys. assign takes over the caller's reference, set1 adds one; get0
// lends the key (reason 106 for another type).
int EVP_PKEY_assign_EC_KEY(EVP_PKEY *pkey, EC_KEY *key) QIZ_LC_SYMBOL(EVP_PKEY_assign_EC_KEY);
int EVP_PKEY_set1_EC_KEY(EVP_PKEY *pkey, EC_KEY *key) QIZ_LC_SYMBOL(EVP_PKEY_set1_EC_KEY);
EC_KEY *EVP_PKEY_get0_EC_KEY(const EVP_PKEY *pkey) QIZ_LC_SYMBOL(EVP_PKEY_get0_EC_KEY);
// The curve an EC key-generation context generates on.
int EVP_PKEY_CTX_set_ec_paramgen_curve_nid(EVP_PKEY_CTX *ctx, int nid)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_ec_paramgen_curve_nid);
// Only OPENSSL_EC_NAMED_CURVE is accepted (else reason 133).
#define OPENSSL_EC_NAMED_CURVE 1
int EVP_PKEY_CTX_set_ec_param_enc(EVP_PKEY_CTX *ctx, int encoding) QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_ec_param_enc);

// The Diffie-Hellman controls: padding of derived secrets (derive contexts)
// and the prime length and generator of parameter generation. Each returns
// the control's result.
int EVP_PKEY_CTX_set_dh_pad(EVP_PKEY_CTX *ctx, int pad) QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_dh_pad);
int EVP_PKEY_CTX_set_dh_paramgen_prime_len(EVP_PKEY_CTX *ctx, int prime_len)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_dh_paramgen_prime_len);
int EVP_PKEY_CTX_set_dh_paramgen_generator(EVP_PKEY_CTX *ctx, int generator)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_dh_paramgen_generator);
// The DSA parameter-generation controls: p's and q's bits and the digest.
// 1 only when the control succeeded.
int EVP_PKEY_CTX_set_dsa_paramgen_bits(EVP_PKEY_CTX *ctx, int nbits) QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_dsa_paramgen_bits);
int EVP_PKEY_CTX_set_dsa_paramgen_q_bits(EVP_PKEY_CTX *ctx, int qbits)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_dsa_paramgen_q_bits);
int EVP_PKEY_CTX_set_dsa_paramgen_md(EVP_PKEY_CTX *ctx, const EVP_MD *md)
    QIZ_LC_SYMBOL(EVP_PKEY_CTX_set_dsa_paramgen_md);

// The raw public key through the key method (reason 125 when it has none);
// without out only the length is reported.
int EVP_PKEY_get_raw_public_key(const EVP_PKEY *pkey, uint8_t *out, size_t *out_len)
    QIZ_LC_SYMBOL(EVP_PKEY_get_raw_public_key);

// Preparation: each needs the method's slot (else reason 125).
int EVP_PKEY_sign_init(EVP_PKEY_CTX *ctx) QIZ_LC_SYMBOL(EVP_PKEY_sign_init);
int EVP_PKEY_verify_init(EVP_PKEY_CTX *ctx) QIZ_LC_SYMBOL(EVP_PKEY_verify_init);
int EVP_PKEY_derive_init(EVP_PKEY_CTX *ctx) QIZ_LC_SYMBOL(EVP_PKEY_derive_init);
int EVP_PKEY_keygen_init(EVP_PKEY_CTX *ctx) QIZ_LC_SYMBOL(EVP_PKEY_keygen_init);

// Use: each needs the matching preparation (else reason 126). Without an
// output buffer the length needed is stored.
int EVP_PKEY_sign(EVP_PKEY_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *digest, size_t digest_len)
    QIZ_LC_SYMBOL(EVP_PKEY_sign);
int EVP_PKEY_verify(EVP_PKEY_CTX *ctx, const uint8_t *sig, size_t sig_len, const uint8_t *digest, size_t digest_len)
    QIZ_LC_SYMBOL(EVP_PKEY_verify);
int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX *ctx, EVP_PKEY *peer) QIZ_LC_SYMBOL(EVP_PKEY_derive_set_peer);
int EVP_PKEY_derive(EVP_PKEY_CTX *ctx, uint8_t *key, size_t *key_len) QIZ_LC_SYMBOL(EVP_PKEY_derive);
// A null *out_pkey gets a new key. On failure the key, including one the
// caller gave, is freed and *out_pkey cleared.
int EVP_PKEY_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY **out_pkey) QIZ_LC_SYMBOL(EVP_PKEY_keygen);
// Key encapsulation with the context's key (reason 125 for a method
// without it); with no output buffers the lengths are reported.
int EVP_PKEY_encapsulate(EVP_PKEY_CTX *ctx, uint8_t *ciphertext, size_t *ciphertext_len, uint8_t *shared_secret,
                         size_t *shared_secret_len) QIZ_LC_SYMBOL(EVP_PKEY_encapsulate);
int EVP_PKEY_decapsulate(EVP_PKEY_CTX *ctx, uint8_t *shared_secret, size_t *shared_secret_len,
                         const uint8_t *ciphertext, size_t ciphertext_len) QIZ_LC_SYMBOL(EVP_PKEY_decapsulate);

// DigestSign and DigestVerify. The digest context owns the key context it
// creates; every final works on a copy, so a context can be finished twice.
// With an HMAC key the "signature" is the HMAC of the message.

int EVP_DigestSignInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **out_pctx, const EVP_MD *md, ENGINE *engine, EVP_PKEY *pkey)
    QIZ_LC_SYMBOL(EVP_DigestSignInit);
// Refused for HMAC keys (reason 125).
int EVP_DigestVerifyInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **out_pctx, const EVP_MD *md, ENGINE *engine, EVP_PKEY *pkey)
    QIZ_LC_SYMBOL(EVP_DigestVerifyInit);
int EVP_DigestSignUpdate(EVP_MD_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(EVP_DigestSignUpdate);
int EVP_DigestVerifyUpdate(EVP_MD_CTX *ctx, const void *data, size_t len) QIZ_LC_SYMBOL(EVP_DigestVerifyUpdate);
// Without sig only stores the largest signature length.
int EVP_DigestSignFinal(EVP_MD_CTX *ctx, uint8_t *sig, size_t *sig_len) QIZ_LC_SYMBOL(EVP_DigestSignFinal);
int EVP_DigestVerifyFinal(EVP_MD_CTX *ctx, const uint8_t *sig, size_t sig_len) QIZ_LC_SYMBOL(EVP_DigestVerifyFinal);
// One shot; without sig the message is not hashed.
int EVP_DigestSign(EVP_MD_CTX *ctx, uint8_t *sig, size_t *sig_len, const uint8_t *data, size_t data_len)
    QIZ_LC_SYMBOL(EVP_DigestSign);
int EVP_DigestVerify(EVP_MD_CTX *ctx, const uint8_t *sig, size_t sig_len, const uint8_t *data, size_t len)
    QIZ_LC_SYMBOL(EVP_DigestVerify);

// Key encodings. Each parses one DER element from the front of cbs and
// returns a new key, or null with reason 102 (malformed) or 128 (no decoder
// for the algorithm).

// SubjectPublicKeyInfo (RFC 5280).
EVP_PKEY *EVP_parse_public_key(CBS *cbs) QIZ_LC_SYMBOL(EVP_parse_public_key);
// PrivateKeyInfo (RFC 5208) or OneAsymmetricKey (RFC 5958).
EVP_PKEY *EVP_parse_private_key(CBS *cbs) QIZ_LC_SYMBOL(EVP_parse_private_key);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_EVP_H
