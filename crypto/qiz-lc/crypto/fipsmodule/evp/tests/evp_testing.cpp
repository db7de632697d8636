#include "crypto/qiz-lc/crypto/fipsmodule/evp/tests/evp_testing.hpp"

#include <fstream>
#include <iterator>

#include <qiz-lc/hmac.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/err/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"
#include "crypto/testing/vector_files.hpp"

namespace qiz::lc::evp_testing {

std::string last_error_data() {
  const err::State* state = err::thread_state();
  if (state == nullptr || state->top == state->bottom) {
    return {};
  }
  const char* data = state->errors[state->top].data;
  return data == nullptr ? std::string() : std::string(data);
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes vector_file(const char* path) {
  std::ifstream in(kelvo::crypto::testing::vectors_root() / path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

UniquePkey hmac_key(const Bytes& key) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HMAC, nullptr));
  if (!ctx || !EVP_PKEY_keygen_init(ctx.get()) ||
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_SET_MAC_KEY, static_cast<int>(key.size()),
                        const_cast<std::uint8_t*>(key.data())) != 1) {
    return nullptr;
  }
  EVP_PKEY* pkey = nullptr;
  if (!EVP_PKEY_keygen(ctx.get(), &pkey)) {
    return nullptr;
  }
  return UniquePkey(pkey);
}

Bytes reference_hmac(const EVP_MD* md, const Bytes& key, const Bytes& message) {
  HMAC_CTX ctx;
  HMAC_CTX_init(&ctx);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  static const std::uint8_t kEmpty[1] = {0};
  const bool ok = HMAC_Init_ex(&ctx, key.empty() ? kEmpty : key.data(), key.size(), md, nullptr) &&
                  HMAC_Update(&ctx, message.data(), message.size()) && HMAC_Final(&ctx, out.data(), &len);
  HMAC_CTX_cleanup(&ctx);
  out.resize(ok ? len : 0);
  return out;
}

Bytes digest_sign_hmac(const EVP_MD* md, EVP_PKEY* key, const Bytes& message) {
  ScopedMdCtx ctx;
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t len = out.size();
  if (!EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) ||
      !EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size())) {
    return {};
  }
  out.resize(len);
  return out;
}

Bytes finish_der(CBB* cbb) {
  uint8_t* data = nullptr;
  size_t len = 0;
  if (!CBB_finish(cbb, &data, &len)) {
    CBB_cleanup(cbb);
    return {};
  }
  Bytes out(data, data + len);
  OPENSSL_free(data);
  return out;
}

Bytes private_key_info(const Bytes& oid, CBS_ASN1_TAG tag, const Bytes& inner) {
  CBB cbb, info, algorithm, algorithm_oid, private_key, element;
  if (!CBB_init(&cbb, 0) || !CBB_add_asn1(&cbb, &info, CBS_ASN1_SEQUENCE) || !CBB_add_asn1_uint64(&info, 0) ||
      !CBB_add_asn1(&info, &algorithm, CBS_ASN1_SEQUENCE) ||
      !CBB_add_asn1(&algorithm, &algorithm_oid, CBS_ASN1_OBJECT) ||
      !CBB_add_bytes(&algorithm_oid, oid.data(), oid.size()) ||
      !CBB_add_asn1(&info, &private_key, CBS_ASN1_OCTETSTRING) || !CBB_add_asn1(&private_key, &element, tag) ||
      !CBB_add_bytes(&element, inner.data(), inner.size())) {
    CBB_cleanup(&cbb);
    return {};
  }
  return finish_der(&cbb);
}

UniquePkey parse_private_key(const Bytes& der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  UniquePkey key(EVP_parse_private_key(&cbs));
  if (CBS_len(&cbs) != 0) {
    key.reset();
  }
  return key;
}

Bytes encode_private_key(const EVP_PKEY* pkey) {
  CBB cbb;
  if (!CBB_init(&cbb, 0) || !pkey->ameth->priv_encode(&cbb, pkey)) {
    CBB_cleanup(&cbb);
    return {};
  }
  return finish_der(&cbb);
}

UniquePkey parse_public_key(const Bytes& der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  UniquePkey key(EVP_parse_public_key(&cbs));
  if (CBS_len(&cbs) != 0) {
    key.reset();
  }
  return key;
}

Bytes encode_with(int (*EVP_PKEY_ASN1_METHOD::*slot)(CBB*, const EVP_PKEY*), const EVP_PKEY* pkey) {
  CBB cbb;
  if (!CBB_init(&cbb, 0) || pkey->ameth->*slot == nullptr || !(pkey->ameth->*slot)(&cbb, pkey)) {
    CBB_cleanup(&cbb);
    return {};
  }
  return finish_der(&cbb);
}

Bytes digest_sign(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& message) {
  ScopedMdCtx ctx;
  size_t len = 0;
  if (!EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, pkey) ||
      !EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size())) {
    return {};
  }
  Bytes sig(len);
  if (!EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size())) {
    return {};
  }
  sig.resize(len);
  return sig;
}

bool digest_verify(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& sig, const Bytes& message) {
  ScopedMdCtx ctx;
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pkey) &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

Bytes run_slot(int (*slot)(EVP_PKEY_CTX*, uint8_t*, size_t*, const uint8_t*, size_t), EVP_PKEY_CTX* ctx,
               const Bytes& in) {
  Bytes out(static_cast<size_t>(EVP_PKEY_size(ctx->pkey)));
  size_t len = out.size();
  if (slot(ctx, out.data(), &len, in.data(), in.size()) != 1) {
    return {};
  }
  out.resize(len);
  return out;
}

UniquePkeyCtx rsa_oaep_context(EVP_PKEY* key, int operation, const char* label) {
  UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) {
    return nullptr;
  }
  ctx->operation = operation;
  const Bytes bytes = to_bytes(label);
  EVP_PKEY_CTX_RSA_OAEP_LABEL owned = {static_cast<uint8_t*>(OPENSSL_memdup(bytes.data(), bytes.size())), bytes.size()};
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_RSA_OAEP_MD, 0, const_cast<EVP_MD*>(EVP_sha256())) != 1 ||
      EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_RSA_OAEP_LABEL, 0, &owned) != 1) {
    OPENSSL_free(owned.data);
    return nullptr;
  }
  return ctx;
}

}  // namespace qiz::lc::evp_testing
