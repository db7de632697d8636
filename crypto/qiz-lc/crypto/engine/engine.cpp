#include "crypto/qiz-lc/crypto/engine/internal.hpp"

RSA_METHOD* ENGINE_get_RSA_method(const ENGINE* engine) {
  return engine == nullptr ? nullptr : engine->rsa_method;
}

EC_KEY_METHOD* ENGINE_get_EC(const ENGINE* engine) {
  return engine == nullptr ? nullptr : engine->ec_method;
}
