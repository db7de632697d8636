// Progress of the RSA, DH and DSA generators, passed on to the context's
// callback.
#include "crypto/qiz-lc/crypto/fipsmodule/evp/internal.hpp"

namespace {

int report_progress(int event, int n, BN_GENCB* cb) {
  auto* ctx = static_cast<EVP_PKEY_CTX*>(BN_GENCB_get_arg(cb));
  ctx->keygen_info[0] = event;
  ctx->keygen_info[1] = n;
  return ctx->pkey_gencb(ctx);
}

}  // namespace

namespace qiz::lc::evp {

GenerationProgress::GenerationProgress(EVP_PKEY_CTX* ctx)
    : callback_(ctx->pkey_gencb == nullptr ? nullptr : BN_GENCB_new()),
      ok_(ctx->pkey_gencb == nullptr || callback_ != nullptr) {
  if (callback_ != nullptr) {
    BN_GENCB_set(callback_, report_progress, ctx);
  }
}

GenerationProgress::~GenerationProgress() { BN_GENCB_free(callback_); }

}  // namespace qiz::lc::evp
