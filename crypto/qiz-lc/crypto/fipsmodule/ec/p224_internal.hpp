// The P-224 method's field form: four 56-bit limbs, limb i weighing
// 2^(56 i), and the comb table of the fixed-base multiplication.
#pragma once

#include <cstdint>

namespace qiz::lc::ec {

using p224_limb = std::uint64_t;
using p224_felem = p224_limb[4];

// Two sub-tables of 16 affine points X, Y, Z (Z = 1, entry 0 all zero):
// entry b0 + 2 b1 + 4 b2 + 8 b3 of sub-table 0 is
// (b0 + b1 2^56 + b2 2^112 + b3 2^168) G, sub-table 1 holds 2^28 times those.
extern const p224_felem p224_g_pre_comp[2][16][3];

}  // namespace qiz::lc::ec
