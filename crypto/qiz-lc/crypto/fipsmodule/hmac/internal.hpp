// The HMAC method table: per digest, the hash's own state functions, which
// work on an HMAC_MD_STATE directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/hmac.h>

struct hmac_methods_st {
  const EVP_MD* md;
  std::size_t chaining_length;  // bytes a precomputed key would carry; 0 for SHA-3
  int (*init)(HMAC_MD_STATE* state);
  int (*update)(HMAC_MD_STATE* state, const void* data, std::size_t len);
  int (*final)(std::uint8_t* out, HMAC_MD_STATE* state);
  // Null for SHA-3.
  int (*init_from_state)(HMAC_MD_STATE* state, const std::uint8_t* h, std::uint64_t bits);
  int (*get_state)(HMAC_MD_STATE* state, std::uint8_t* out_h, std::uint64_t* out_bits);
};

namespace qiz::lc::hmac {

// The entry of md, or null when HMAC cannot use it. Built once, then only read.
const hmac_methods_st* find_methods(const EVP_MD* md);

}  // namespace qiz::lc::hmac
