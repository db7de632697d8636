// Owning handles and error-queue helpers for the DH and DSA tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <qiz-lc/bn.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/err/internal.hpp"

namespace qiz_lc_ff_testing {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

struct DhFree {
  void operator()(DH* dh) const { DH_free(dh); }
};
using DhPtr = std::unique_ptr<DH, DhFree>;

inline BnPtr hex_bn(const std::string& hex) {
  BIGNUM* bn = nullptr;
  if (hex.empty() || !BN_hex2bn(&bn, hex.c_str())) {
    return nullptr;
  }
  return BnPtr(bn);
}

inline BnPtr word_bn(BN_ULONG value) {
  BnPtr bn(BN_new());
  BN_set_word(bn.get(), value);
  return bn;
}

inline BnPtr bin_bn(const std::vector<std::uint8_t>& bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), bytes.size(), nullptr));
}

// 2^bit + addend.
inline BnPtr power_of_two_plus(int bit, BN_ULONG addend) {
  BnPtr bn(BN_new());
  BN_set_bit(bn.get(), bit);
  BN_add_word(bn.get(), addend);
  return bn;
}

using Errors = std::vector<std::pair<int, int>>;

// The queued errors, oldest first, as (library, reason) pairs; the queue is
// cleared.
inline Errors take_errors() {
  Errors errors;
  const qiz::lc::err::State* state = qiz::lc::err::thread_state();
  for (unsigned i = state->bottom; i != state->top;) {
    i = (i + 1) % qiz::lc::err::kQueueSize;
    errors.emplace_back(ERR_GET_LIB(state->errors[i].packed), ERR_GET_REASON(state->errors[i].packed));
  }
  ERR_clear_error();
  return errors;
}

// The newest queued error as a pair, with the queue cleared.
inline std::pair<int, int> take_last_error() {
  const std::uint32_t packed = ERR_peek_last_error();
  ERR_clear_error();
  return {ERR_GET_LIB(packed), ERR_GET_REASON(packed)};
}

}  // namespace qiz_lc_ff_testing
