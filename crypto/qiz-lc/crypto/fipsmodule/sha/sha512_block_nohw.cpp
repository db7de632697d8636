// SHA-512 compression in portable integer code.
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_block_nohw.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_constants.hpp"

namespace qiz::lc::sha {

namespace {

// Supplies the 64-bit word type, rotation amounts and constants to the shared SHA-2 template,
// which then compresses 128-byte blocks into the eight state words.
struct Sha512Params {
  using Word = std::uint64_t;
  // The template reads one constant per round, so kRoundConstants must hold at least 80 entries.
  static constexpr int kRounds = 80;
  static constexpr const Word* kRoundConstants = kSha512RoundConstants;
  static constexpr int kSmall0[3] = {1, 8, 7};
  static constexpr int kSmall1[3] = {19, 61, 6};
  static constexpr int kBig0[3] = {28, 34, 39};
  static constexpr int kBig1[3] = {14, 18, 41};
};

}  // namespace

void sha512_block_data_order_nohw(std::uint64_t state[8], const std::uint8_t* data, std::size_t blocks) {
  sha2_block_nohw<Sha512Params>(state, data, blocks);
}

}  // namespace qiz::lc::sha
