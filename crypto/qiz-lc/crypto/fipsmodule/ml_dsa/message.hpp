// What signing and verification hash the same way: the pure-mode message
// prefix and the message representative mu.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ml_dsa.hpp"

namespace qiz::lc::mldsa {

// 0, the context's length, then the context.
struct ContextPrefix {
  std::uint8_t bytes[2 + kMaxContextBytes];
  std::size_t len;
};

// False when the context is too long.
bool make_context_prefix(ContextPrefix& prefix, const std::uint8_t* context, std::size_t context_len);

// mu = SHAKE256(tr || prefix || message, 64).
void message_representative(std::uint8_t mu[kMuBytes], const std::uint8_t tr[kTrBytes], const std::uint8_t* prefix,
                            std::size_t prefix_len, const std::uint8_t* message, std::size_t message_len);

}  // namespace qiz::lc::mldsa
