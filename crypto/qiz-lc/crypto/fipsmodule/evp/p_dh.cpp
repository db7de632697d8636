// Finite-field Diffie-Hellman (PKCS #3) as a key operation: safe-prime
// parameter generation, key generation on a context key's group, and
// agreement with a peer's public value.
#include <cassert>
#include <cstring>

#include <qiz-lc/dh.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace {

using qiz::lc::evp::DhPkeyData;

int dh_op_fail(int reason) {
  OPENSSL_PUT_ERROR(EVP, reason);
  return 0;
}

DhPkeyData* dh_data(const EVP_PKEY_CTX* ctx) { return static_cast<DhPkeyData*>(ctx->data); }

DH* dh_key_of(const EVP_PKEY* pkey) {
  return pkey != nullptr && pkey->type == EVP_PKEY_DH ? static_cast<DH*>(pkey->pkey) : nullptr;
}

int pkey_dh_init(EVP_PKEY_CTX* ctx) {
  auto* data = static_cast<DhPkeyData*>(OPENSSL_zalloc(sizeof(DhPkeyData)));
  if (data == nullptr) {
    return 0;
  }
  data->prime_len = 2048;
  data->generator = 2;
  ctx->data = data;
  return 1;
}

// Only the padding choice carries over; a copy generates with the default
// prime length and generator.
int pkey_dh_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
  if (!pkey_dh_init(dst)) {
    return 0;
  }
  dh_data(dst)->pad = dh_data(src)->pad;
  return 1;
}

void pkey_dh_cleanup(EVP_PKEY_CTX* ctx) {
  OPENSSL_free(ctx->data);
  ctx->data = nullptr;
}

int pkey_dh_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  const qiz::lc::evp::GenerationProgress progress(ctx);
  DH* dh = DH_new();
  if (dh == nullptr || !progress.ok() ||
      DH_generate_parameters_ex(dh, dh_data(ctx)->prime_len, dh_data(ctx)->generator, progress.get()) != 1) {
    DH_free(dh);
    return 0;
  }
  return EVP_PKEY_assign(pkey, EVP_PKEY_DH, dh);
}

int pkey_dh_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
  DH* dh = DH_new();
  if (dh == nullptr || !EVP_PKEY_assign(pkey, EVP_PKEY_DH, dh)) {
    DH_free(dh);
    return 0;
  }
  if (ctx->pkey != nullptr && !EVP_PKEY_copy_parameters(pkey, ctx->pkey)) {
    return 0;
  }
  return DH_generate_key(dh);
}

int pkey_dh_derive(EVP_PKEY_CTX* ctx, uint8_t* out, size_t* out_len) {
  DH* ours = dh_key_of(ctx->pkey);
  const DH* peer = dh_key_of(ctx->peerkey);
  if (ours == nullptr || peer == nullptr || peer->pub_key == nullptr) {
    return dh_op_fail(EVP_R_KEYS_NOT_SET);
  }
  const int size = DH_size(ours);
  if (out == nullptr) {
    *out_len = static_cast<size_t>(size);
    return 1;
  }
  if (*out_len < static_cast<size_t>(size)) {
    return dh_op_fail(EVP_R_BUFFER_TOO_SMALL);
  }
  const int written =
      dh_data(ctx)->pad ? DH_compute_key_padded(out, peer->pub_key, ours) : DH_compute_key(out, peer->pub_key, ours);
  if (written < 0) {
    return 0;
  }
  assert(written <= size && "ret <= DH_size(our_key)");
  *out_len = static_cast<size_t>(written);
  return 1;
}

int pkey_dh_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* /*p2*/) {
  DhPkeyData* data = dh_data(ctx);
  switch (type) {
    case EVP_PKEY_CTRL_DH_PAD:
      data->pad = p1;
      return 1;
    case EVP_PKEY_CTRL_PEER_KEY:
      return 1;
    case EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN:
      if (p1 < 256) {
        return -2;
      }
      data->prime_len = p1;
      return 1;
    case EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR:
      if (p1 < 2) {
        return -2;
      }
      data->generator = p1;
      return 1;
    default:
      return dh_op_fail(EVP_R_COMMAND_NOT_SUPPORTED);
  }
}

int pkey_dh_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
  const struct {
    const char* name;
    int (*set)(EVP_PKEY_CTX*, int);
  } kControls[] = {{"dh_paramgen_prime_len", EVP_PKEY_CTX_set_dh_paramgen_prime_len},
                   {"dh_paramgen_generator", EVP_PKEY_CTX_set_dh_paramgen_generator},
                   {"dh_pad", EVP_PKEY_CTX_set_dh_pad}};
  for (const auto& control : kControls) {
    if (std::strcmp(name, control.name) == 0) {
      int number = 0;
      if (!qiz::lc::evp::leading_decimal(value, 0, &number)) {
        return dh_op_fail(EVP_R_INVALID_OPERATION);
      }
      return control.set(ctx, number);
    }
  }
  return -2;
}

constexpr EVP_PKEY_METHOD dh_method() {
  EVP_PKEY_METHOD method{};
  method.pkey_id = EVP_PKEY_DH;
  method.init = pkey_dh_init;
  method.copy = pkey_dh_copy;
  method.cleanup = pkey_dh_cleanup;
  method.keygen = pkey_dh_keygen;
  method.derive = pkey_dh_derive;
  method.paramgen = pkey_dh_paramgen;
  method.ctrl = pkey_dh_ctrl;
  method.ctrl_str = pkey_dh_ctrl_str;
  return method;
}

}  // namespace

namespace qiz::lc::evp {

const EVP_PKEY_METHOD kDhPkeyMethod = dh_method();

}  // namespace qiz::lc::evp

int EVP_PKEY_CTX_set_dh_pad(EVP_PKEY_CTX* ctx, int pad) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_DH_PAD, pad, nullptr);
}

int EVP_PKEY_CTX_set_dh_paramgen_prime_len(EVP_PKEY_CTX* ctx, int prime_len) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_PARAMGEN, EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN, prime_len,
                           nullptr);
}

int EVP_PKEY_CTX_set_dh_paramgen_generator(EVP_PKEY_CTX* ctx, int generator) {
  return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_PARAMGEN, EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR, generator,
                           nullptr);
}
