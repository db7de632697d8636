// Portable GHASH: the POLYVAL-form multiply with 64-bit products built from
// integer multiplications on sparse bit masks. No branch or memory address
// depends on key or data.
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/gcm/polyval.hpp"

namespace qiz::lc::gcm {

namespace {

using polyval::Words;
__extension__ typedef unsigned __int128 u128_int;

// Entry 0 holds T as word 0 = hi, word 1 = lo.
Words key_of(const u128 Htable[kHtableEntries]) { return {Htable[0].word[1], Htable[0].word[0]}; }

}  // namespace

void gcm_mul64_nohw(std::uint64_t* out_lo, std::uint64_t* out_hi, std::uint64_t a, std::uint64_t b) {
  // One bit in four per part: the integer sums at the bits of one residue
  // class stay below 16, so their carries never reach the next bit of that
  // class. a's low nibble is left out of the parts (it would allow a 16th
  // term) and added with masks below.
  const std::uint64_t a0 = a & 0x1111111111111110;
  const std::uint64_t a1 = a & 0x2222222222222220;
  const std::uint64_t a2 = a & 0x4444444444444440;
  const std::uint64_t a3 = a & 0x8888888888888880;
  const std::uint64_t b0 = b & 0x1111111111111111;
  const std::uint64_t b1 = b & 0x2222222222222222;
  const std::uint64_t b2 = b & 0x4444444444444444;
  const std::uint64_t b3 = b & 0x8888888888888888;
  auto mul = [](std::uint64_t x, std::uint64_t y) { return static_cast<u128_int>(x) * y; };
  const u128_int c0 = mul(a0, b0) ^ mul(a1, b3) ^ mul(a2, b2) ^ mul(a3, b1);
  const u128_int c1 = mul(a0, b1) ^ mul(a1, b0) ^ mul(a2, b3) ^ mul(a3, b2);
  const u128_int c2 = mul(a0, b2) ^ mul(a1, b1) ^ mul(a2, b0) ^ mul(a3, b3);
  const u128_int c3 = mul(a0, b3) ^ mul(a1, b2) ^ mul(a2, b1) ^ mul(a3, b0);
  auto spread = [](std::uint64_t mask) { return (static_cast<u128_int>(mask) << 64) | mask; };
  u128_int product = (c0 & spread(0x1111111111111111)) ^ (c1 & spread(0x2222222222222222)) ^
                     (c2 & spread(0x4444444444444444)) ^ (c3 & spread(0x8888888888888888));
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t mask = std::uint64_t{0} - ((a >> i) & 1);
    product ^= static_cast<u128_int>(mask & b) << i;
  }
  *out_lo = static_cast<std::uint64_t>(product);
  *out_hi = static_cast<std::uint64_t>(product >> 64);
}

void gcm_init_nohw(u128 Htable[kHtableEntries], const std::uint64_t H[2]) {
  const Words t = polyval::twist(H);
  Htable[0].word[0] = t.hi;
  Htable[0].word[1] = t.lo;
}

void gcm_gmult_nohw(std::uint8_t Xi[16], const u128 Htable[kHtableEntries]) {
  polyval::gmult(Xi, key_of(Htable), gcm_mul64_nohw);
}

void gcm_ghash_nohw(std::uint8_t Xi[16], const u128 Htable[kHtableEntries], const std::uint8_t* in, std::size_t len) {
  polyval::ghash(Xi, key_of(Htable), in, len, gcm_mul64_nohw);
}

}  // namespace qiz::lc::gcm
