#pragma once

#include <qiz-lc/engine.h>

struct engine_st {
  RSA_METHOD* rsa_method;
  EC_KEY_METHOD* ec_method;
};
