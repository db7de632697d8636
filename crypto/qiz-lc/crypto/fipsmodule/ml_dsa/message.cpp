#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/message.hpp"

#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mldsa {

bool make_context_prefix(ContextPrefix& prefix, const std::uint8_t* context, std::size_t context_len) {
  if (context_len > kMaxContextBytes) {
    return false;
  }
  prefix.bytes[0] = 0;
  prefix.bytes[1] = static_cast<std::uint8_t>(context_len);
  if (context_len != 0) {
    std::memcpy(prefix.bytes + 2, context, context_len);
  }
  prefix.len = 2 + context_len;
  return true;
}

void message_representative(std::uint8_t mu[kMuBytes], const std::uint8_t tr[kTrBytes], const std::uint8_t* prefix,
                            std::size_t prefix_len, const std::uint8_t* message, std::size_t message_len) {
  KECCAK1600_CTX ctx;
  SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
  SHAKE_Absorb(&ctx, tr, kTrBytes);
  if (prefix_len != 0) {
    SHAKE_Absorb(&ctx, prefix, prefix_len);
  }
  if (message_len != 0) {
    SHAKE_Absorb(&ctx, message, message_len);
  }
  SHAKE_Squeeze(mu, &ctx, kMuBytes);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

}  // namespace qiz::lc::mldsa
