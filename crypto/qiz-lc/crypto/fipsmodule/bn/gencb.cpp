// Progress callbacks of prime and parameter generation.
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

BN_GENCB* BN_GENCB_new() { return static_cast<BN_GENCB*>(OPENSSL_zalloc(sizeof(BN_GENCB))); }

void BN_GENCB_free(BN_GENCB* cb) { OPENSSL_free(cb); }

void BN_GENCB_set(BN_GENCB* cb, BN_GENCB_callback callback, void* arg) {
  cb->type = qiz::lc::bn::BN_GENCB_GENERIC;
  cb->callback = callback;
  cb->arg = arg;
}

void* BN_GENCB_get_arg(const BN_GENCB* cb) { return cb->arg; }

int BN_GENCB_call(BN_GENCB* cb, int event, int n) {
  if (cb == nullptr) {
    return 1;
  }
  switch (cb->type) {
    case qiz::lc::bn::BN_GENCB_GENERIC:
      return cb->callback(event, n, cb);
    case qiz::lc::bn::BN_GENCB_OLD:
      // Its result cannot stop the generation.
      cb->callback(event, n, cb);
      return 1;
    default:
      return 0;
  }
}
