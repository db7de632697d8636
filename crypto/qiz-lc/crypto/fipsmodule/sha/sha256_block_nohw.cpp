// SHA-256 compression in portable integer code.
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_block_nohw.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_constants.hpp"

namespace qiz::lc::sha {

namespace {

// Supplies the 32-bit word type, rotation amounts and constants to the shared SHA-2 template,
// which then compresses 64-byte blocks into the eight state words.
struct Sha256Params {
  using Word = std::uint32_t;
  // The template reads one constant per round, so kRoundConstants must hold at least 64 entries.
  static constexpr int kRounds = 64;
  static constexpr const Word* kRoundConstants = kSha256RoundConstants;
  static constexpr int kSmall0[3] = {7, 18, 3};
  static constexpr int kSmall1[3] = {17, 19, 10};
  static constexpr int kBig0[3] = {2, 13, 22};
  static constexpr int kBig1[3] = {6, 11, 25};
};

}  // namespace

void sha256_block_data_order_nohw(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  sha2_block_nohw<Sha256Params>(state, data, blocks);
}

}  // namespace qiz::lc::sha
