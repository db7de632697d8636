// ChaCha20 double rounds on Advanced SIMD registers, in the two layouts the
// vector routines use: four blocks one per 32-bit lane (a vector per state
// word) and one block as four rows of four words. Everything is forced inline
// so that callers can keep key and keystream in registers, never in memory.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qiz::lc::chacha::neon {

// f(0), ..., f(N - 1) with constant indices, so arrays of vectors indexed by
// them stay in registers.
template <std::size_t N, typename F>
[[gnu::always_inline]] inline void each(F f) {
  [&]<std::size_t... J>(std::index_sequence<J...>) { (f(std::integral_constant<std::size_t, J>{}), ...); }
  (std::make_index_sequence<N>{});
}

// Reads of key rows and constants after this are not served from registers
// loaded before it, so those need no register in between: with the state of
// many blocks live, holding them would spill key material to the stack.
[[gnu::always_inline]] inline void reload_after_here() { asm volatile("" ::: "memory"); }

// State word i of four blocks, block k in lane k.
struct Lanes {
  uint32x4_t x[16];
};

// One block: words 0-3, 4-7, 8-11, 12-15.
struct Rows {
  uint32x4_t a, b, c, d;
};

template <int N>
[[gnu::always_inline]] inline uint32x4_t rotl(uint32x4_t v) {
  return vsriq_n_u32(vshlq_n_u32(v, N), v, 32 - N);
}

[[gnu::always_inline]] inline uint32x4_t rotl16(uint32x4_t v) {
  return vreinterpretq_u32_u16(vrev32q_u16(vreinterpretq_u16_u32(v)));
}

// rot8 is the byte permutation 3, 0, 1, 2, 7, 4, 5, 6, ...
[[gnu::always_inline]] inline uint32x4_t rotl8(uint32x4_t v, uint8x16_t rot8) {
  return vreinterpretq_u32_u8(vqtbl1q_u8(vreinterpretq_u8_u32(v), rot8));
}

[[gnu::always_inline]] inline void quarter_round(uint32x4_t& a, uint32x4_t& b, uint32x4_t& c, uint32x4_t& d,
                                                 uint8x16_t rot8) {
  a = vaddq_u32(a, b);
  d = rotl16(veorq_u32(d, a));
  c = vaddq_u32(c, d);
  b = rotl<12>(veorq_u32(b, c));
  a = vaddq_u32(a, b);
  d = rotl8(veorq_u32(d, a), rot8);
  c = vaddq_u32(c, d);
  b = rotl<7>(veorq_u32(b, c));
}

[[gnu::always_inline]] inline void double_round(Lanes& s, uint8x16_t rot8) {
  uint32x4_t* x = s.x;
  quarter_round(x[0], x[4], x[8], x[12], rot8);
  quarter_round(x[1], x[5], x[9], x[13], rot8);
  quarter_round(x[2], x[6], x[10], x[14], rot8);
  quarter_round(x[3], x[7], x[11], x[15], rot8);
  quarter_round(x[0], x[5], x[10], x[15], rot8);
  quarter_round(x[1], x[6], x[11], x[12], rot8);
  quarter_round(x[2], x[7], x[8], x[13], rot8);
  quarter_round(x[3], x[4], x[9], x[14], rot8);
}

// Columns, then the diagonals lined up as columns by rotating rows b, c, d.
[[gnu::always_inline]] inline void double_round(Rows& s, uint8x16_t rot8) {
  quarter_round(s.a, s.b, s.c, s.d, rot8);
  s.b = vextq_u32(s.b, s.b, 1);
  s.c = vextq_u32(s.c, s.c, 2);
  s.d = vextq_u32(s.d, s.d, 3);
  quarter_round(s.a, s.b, s.c, s.d, rot8);
  s.b = vextq_u32(s.b, s.b, 3);
  s.c = vextq_u32(s.c, s.c, 2);
  s.d = vextq_u32(s.d, s.d, 1);
}

[[gnu::always_inline]] inline Rows add(const Rows& x, const Rows& y) {
  return {vaddq_u32(x.a, y.a), vaddq_u32(x.b, y.b), vaddq_u32(x.c, y.c), vaddq_u32(x.d, y.d)};
}

// Adds the input row r to the four words w0..w3 of every lane block (w0 gets
// first instead when given) and transposes: o_k is that row of block k.
[[gnu::always_inline]] inline void add_and_transpose_row(uint32x4_t w0, uint32x4_t w1, uint32x4_t w2, uint32x4_t w3,
                                                         uint32x4_t first, uint32x4_t r, uint32x4_t& o0, uint32x4_t& o1,
                                                         uint32x4_t& o2, uint32x4_t& o3) {
  w0 = vaddq_u32(w0, first);
  w1 = vaddq_u32(w1, vdupq_laneq_u32(r, 1));
  w2 = vaddq_u32(w2, vdupq_laneq_u32(r, 2));
  w3 = vaddq_u32(w3, vdupq_laneq_u32(r, 3));
  const uint64x2_t t0 = vreinterpretq_u64_u32(vtrn1q_u32(w0, w1));
  const uint64x2_t t1 = vreinterpretq_u64_u32(vtrn2q_u32(w0, w1));
  const uint64x2_t t2 = vreinterpretq_u64_u32(vtrn1q_u32(w2, w3));
  const uint64x2_t t3 = vreinterpretq_u64_u32(vtrn2q_u32(w2, w3));
  o0 = vreinterpretq_u32_u64(vtrn1q_u64(t0, t2));
  o1 = vreinterpretq_u32_u64(vtrn1q_u64(t1, t3));
  o2 = vreinterpretq_u32_u64(vtrn2q_u64(t0, t2));
  o3 = vreinterpretq_u32_u64(vtrn2q_u64(t1, t3));
}

// The four lane blocks as rows, block k in out[k], after adding the input
// rows (whose counter lanes are the vector counters).
[[gnu::always_inline]] inline void add_and_transpose(const Lanes& s, const Rows& in, uint32x4_t counters, Rows out[4]) {
  const uint32x4_t* x = s.x;
  add_and_transpose_row(x[0], x[1], x[2], x[3], vdupq_laneq_u32(in.a, 0), in.a, out[0].a, out[1].a, out[2].a, out[3].a);
  add_and_transpose_row(x[4], x[5], x[6], x[7], vdupq_laneq_u32(in.b, 0), in.b, out[0].b, out[1].b, out[2].b, out[3].b);
  add_and_transpose_row(x[8], x[9], x[10], x[11], vdupq_laneq_u32(in.c, 0), in.c, out[0].c, out[1].c, out[2].c,
                        out[3].c);
  add_and_transpose_row(x[12], x[13], x[14], x[15], counters, in.d, out[0].d, out[1].d, out[2].d, out[3].d);
}

// Lane form of the input rows: every word broadcast, the counter word
// replaced by the vector counters.
[[gnu::always_inline]] inline Lanes broadcast(const Rows& input, uint32x4_t counters) {
  return {{vdupq_laneq_u32(input.a, 0), vdupq_laneq_u32(input.a, 1), vdupq_laneq_u32(input.a, 2),
           vdupq_laneq_u32(input.a, 3), vdupq_laneq_u32(input.b, 0), vdupq_laneq_u32(input.b, 1),
           vdupq_laneq_u32(input.b, 2), vdupq_laneq_u32(input.b, 3), vdupq_laneq_u32(input.c, 0),
           vdupq_laneq_u32(input.c, 1), vdupq_laneq_u32(input.c, 2), vdupq_laneq_u32(input.c, 3), counters,
           vdupq_laneq_u32(input.d, 1), vdupq_laneq_u32(input.d, 2), vdupq_laneq_u32(input.d, 3)}};
}

}  // namespace qiz::lc::chacha::neon

#endif  // __aarch64__
