// The fused ChaCha20-Poly1305 seal and open. ChaCha20 runs five blocks at a
// time (four one per 32-bit lane, the fifth as four rows), only the blocks
// needed for short inputs, and Poly1305 in radix 2^64 absorbs the ciphertext
// between the double rounds. Key, keystream and Poly1305 key stay in
// registers: the only stores are the output bytes and the tag. Branches and
// addresses depend on the lengths alone.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/qiz-lc/crypto/chacha/neon_rounds.hpp"
#include "crypto/qiz-lc/crypto/cipher_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"

namespace qiz::lc::chacha20_poly1305 {

namespace {

__extension__ typedef unsigned __int128 u128;
using chacha::neon::each;
using chacha::neon::Lanes;
using chacha::neon::reload_after_here;
using chacha::neon::Rows;

// "expand 32-byte k"; the lane increments; the byte permutation that rotates
// each 32-bit lane left by 8; the Poly1305 clamp.
alignas(16) constexpr std::uint32_t kConstants[16] = {
    0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 1,          2,          3,          4,
    0x02010003, 0x06050407, 0x0a09080b, 0x0e0d0c0f, 0x0fffffff, 0x0ffffffc, 0x0ffffffc, 0x0ffffffc};

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kBatchBytes = 5 * kBlockBytes;
constexpr std::size_t kShortBytes = 2 * kBlockBytes;

// Both records start with the key, the counter and the nonce. Rows are read
// from the record whenever they are needed, never kept.
struct Cipher {
  const std::uint8_t* record;
};

[[gnu::always_inline]] inline uint8x16_t rot8() {
  return vld1q_u8(reinterpret_cast<const std::uint8_t*>(kConstants + 8));
}

[[gnu::always_inline]] inline Rows input_of(const Cipher& k) {
  return {vld1q_u32(kConstants), vreinterpretq_u32_u8(vld1q_u8(k.record)),
          vreinterpretq_u32_u8(vld1q_u8(k.record + 16)), vreinterpretq_u32_u8(vld1q_u8(k.record + 32))};
}

[[gnu::always_inline]] inline Rows input_of(const Cipher& k, std::uint32_t counter) {
  Rows rows = input_of(k);
  rows.d = vsetq_lane_u32(counter, rows.d, 0);
  return rows;
}

// Blocks first .. first + N - 1, each as rows; between(i) runs after double
// round i.
template <std::size_t N, typename Between>
[[gnu::always_inline]] inline void row_blocks(const Cipher& k, std::uint32_t first, Rows (&out)[N], Between between) {
  each<N>([&](auto j) { out[j] = input_of(k, first + j); });
  for (int i = 0; i < 10; ++i) {
    each<N>([&](auto j) { chacha::neon::double_round(out[j], rot8()); });
    between(i);
  }
  reload_after_here();
  each<N>([&](auto j) { out[j] = chacha::neon::add(out[j], input_of(k, first + j)); });
}

// Blocks base + 1 .. base + 4 in lane form into out[0..3], block
// row_counter in row form into out[4]; between(i) runs after double round i.
template <typename Between>
[[gnu::always_inline]] inline void five_blocks(const Cipher& k, std::uint32_t base, std::uint32_t row_counter,
                                               Rows (&out)[5], Between between) {
  const auto counters = [base] { return vaddq_u32(vdupq_n_u32(base), vld1q_u32(kConstants + 4)); };
  Lanes x = chacha::neon::broadcast(input_of(k), counters());
  Rows row = input_of(k, row_counter);
  for (int i = 0; i < 10; ++i) {
    chacha::neon::double_round(x, rot8());
    chacha::neon::double_round(row, rot8());
    between(i);
  }
  reload_after_here();
  chacha::neon::add_and_transpose(x, input_of(k), counters(), out);
  out[4] = chacha::neon::add(row, input_of(k, row_counter));
}

// Up to 16 bytes as a little-endian 128-bit number.
struct Piece {
  std::uint64_t lo = 0, hi = 0;
};

[[gnu::always_inline]] inline Piece piece_of(uint32x4_t v) {
  const uint64x2_t w = vreinterpretq_u64_u32(v);
  return {vgetq_lane_u64(w, 0), vgetq_lane_u64(w, 1)};
}

// Places n bytes of in at byte at onwards; byte by byte, so nothing past in
// is read.
[[gnu::always_inline]] inline void gather(Piece& p, std::size_t at, const std::uint8_t* in, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i, ++at) {
    const std::uint64_t byte = in[i];
    if (at < 8) {
      p.lo |= byte << (8 * at);
    } else {
      p.hi |= byte << (8 * (at - 8));
    }
  }
}

[[gnu::always_inline]] inline void scatter(std::uint8_t* out, Piece p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<std::uint8_t>(i < 8 ? p.lo >> (8 * i) : p.hi >> (8 * (i - 8)));
  }
}

// Bytes 0 .. n-1 of p, the rest zero.
[[gnu::always_inline]] inline Piece first_bytes(Piece p, std::size_t n) {
  const std::uint64_t all = ~std::uint64_t{0};
  if (n < 8) {
    return {p.lo & ~(all << (8 * n)), 0};
  }
  return {p.lo, p.hi & ~(all << (8 * (n - 8)))};
}

// acc = acc0 + acc1 * 2^64 + acc2 * 2^128, partly reduced modulo 2^130 - 5.
struct Poly {
  std::uint64_t acc0 = 0, acc1 = 0, acc2 = 0;
  std::uint64_t r0 = 0, r1 = 0;
  std::uint64_t s0 = 0, s1 = 0;
};

// Keyed by the first 32 bytes of a block.
[[gnu::always_inline]] inline Poly poly_of(const Rows& block) {
  Piece r = piece_of(vandq_u32(block.a, vld1q_u32(kConstants + 12)));
  Piece s = piece_of(block.b);
  // Taken out of the vector registers for good: kept there instead, they
  // would be among the vectors spilled while the batches run.
  asm("" : "+r"(r.lo), "+r"(r.hi), "+r"(s.lo), "+r"(s.hi));
  return {0, 0, 0, r.lo, r.hi, s.lo, s.hi};
}

[[gnu::always_inline]] inline void add(Poly& p, std::uint64_t lo, std::uint64_t hi) {
  u128 sum = u128{p.acc0} + lo;
  p.acc0 = static_cast<std::uint64_t>(sum);
  sum = u128{p.acc1} + hi + static_cast<std::uint64_t>(sum >> 64);
  p.acc1 = static_cast<std::uint64_t>(sum);
  p.acc2 += static_cast<std::uint64_t>(sum >> 64);
}

// acc = (acc + block + 2^128) * r, reduced to below 2^131.
[[gnu::always_inline]] inline void absorb(Poly& p, Piece block) {
  add(p, block.lo, block.hi);
  ++p.acc2;
  const u128 p00 = u128{p.acc0} * p.r0;
  const u128 p01 = u128{p.acc0} * p.r1;
  const u128 p10 = u128{p.acc1} * p.r0;
  const u128 p11 = u128{p.acc1} * p.r1;
  const std::uint64_t t0 = static_cast<std::uint64_t>(p00);
  const u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
  const std::uint64_t t1 = static_cast<std::uint64_t>(mid);
  const u128 high = (p01 >> 64) + (p10 >> 64) + static_cast<std::uint64_t>(p11) + u128{p.acc2} * p.r0 + (mid >> 64);
  const std::uint64_t t2 = static_cast<std::uint64_t>(high);
  const std::uint64_t t3 =
      static_cast<std::uint64_t>(p11 >> 64) + p.acc2 * p.r1 + static_cast<std::uint64_t>(high >> 64);
  // t mod 2^130 + 5 * (t >> 130), as 4 * (t >> 130) + (t >> 130).
  p.acc0 = t0;
  p.acc1 = t1;
  p.acc2 = t2 & 3;
  add(p, t2 & ~std::uint64_t{3}, t3);
  add(p, (t2 >> 2) | (t3 << 62), t3 >> 2);
}

[[gnu::always_inline]] inline void absorb(Poly& p, const std::uint8_t* in) {
  absorb(p, Piece{load_le<std::uint64_t>(in), load_le<std::uint64_t>(in + 8)});
}

// Whole blocks, then the rest zero-padded.
[[gnu::always_inline]] inline void absorb_padded(Poly& p, const std::uint8_t* in, std::size_t len) {
  for (; len >= 16; in += 16, len -= 16) absorb(p, in);
  if (len > 0) {
    Piece last;
    gather(last, 0, in, len);
    absorb(p, last);
  }
}

[[gnu::always_inline]] inline void chacha20_poly1305_hash_ad(Poly& p, const std::uint8_t* ad, std::size_t ad_len) {
  if (ad_len == 0) {
    return;
  }
  absorb_padded(p, ad, ad_len);
}

// Absorbs the lengths block, then stores (acc mod p + s) mod 2^128; acc is
// below 2p, so one select reduces it.
[[gnu::always_inline]] inline void finish(Poly& p, std::size_t ad_len, std::size_t ct_len, std::uint8_t* tag) {
  absorb(p, Piece{ad_len, ct_len});
  u128 g = u128{p.acc0} + 5;
  const std::uint64_t g0 = static_cast<std::uint64_t>(g);
  g = u128{p.acc1} + static_cast<std::uint64_t>(g >> 64);
  const std::uint64_t g1 = static_cast<std::uint64_t>(g);
  const std::uint64_t g2 = p.acc2 + static_cast<std::uint64_t>(g >> 64) - 4;
  const std::uint64_t keep_g = (g2 >> 63) - 1;  // all ones when acc >= p
  const std::uint64_t h0 = (p.acc0 & ~keep_g) | (g0 & keep_g);
  const std::uint64_t h1 = (p.acc1 & ~keep_g) | (g1 & keep_g);
  u128 sum = u128{h0} + p.s0;
  store_le(tag, static_cast<std::uint64_t>(sum));
  sum = u128{h1} + p.s1 + static_cast<std::uint64_t>(sum >> 64);
  store_le(tag + 8, static_cast<std::uint64_t>(sum));
}

// The bytes still to process.
struct Cursor {
  const std::uint8_t* in;
  std::uint8_t* out;
  std::size_t n;
};

[[gnu::always_inline]] inline uint8x16_t xor_piece(Cursor& c, uint32x4_t stream) {
  const uint8x16_t result = veorq_u8(vld1q_u8(c.in), vreinterpretq_u8_u32(stream));
  vst1q_u8(c.out, result);
  c.in += 16;
  c.out += 16;
  c.n -= 16;
  return result;
}

[[gnu::always_inline]] inline void xor_block(Cursor& c, const Rows& stream) {
  xor_piece(c, stream.a);
  xor_piece(c, stream.b);
  xor_piece(c, stream.c);
  xor_piece(c, stream.d);
}

// Uses one keystream block: whole 16-byte pieces through whole(), and the
// last 1..15 bytes (or none) through partial(). True when all 64 bytes went
// and the next block is wanted.
template <typename Whole, typename Partial>
[[gnu::always_inline]] inline bool consume(Cursor& c, const Rows& stream, Whole whole, Partial partial) {
  if (c.n >= kBlockBytes) {
    whole(stream.a);
    whole(stream.b);
    whole(stream.c);
    whole(stream.d);
    return true;
  }
  uint32x4_t last = stream.a;
  if (c.n >= 16) {
    whole(stream.a);
    last = stream.b;
    if (c.n >= 16) {
      whole(stream.b);
      last = stream.c;
      if (c.n >= 16) {
        whole(stream.c);
        last = stream.d;
      }
    }
  }
  partial(last);
  return false;
}

// The blocks in counter order until the bytes run out.
template <std::size_t N, typename Whole, typename Partial>
[[gnu::always_inline]] inline void consume_all(Cursor& c, const Rows (&stream)[N], Whole whole, Partial partial) {
  [&]<std::size_t... K>(std::index_sequence<K...>) { (consume(c, stream[K], whole, partial) && ...); }
  (std::make_index_sequence<N>{});
}

// Encrypts the remaining (at most 64 * N) bytes, absorbing the ciphertext and
// then the extra ciphertext, and stores the tag.
template <std::size_t N>
[[gnu::always_inline]] inline void seal_tail(Poly& p, Cursor& c, const Rows (&stream)[N], SealRecord* record,
                                             std::size_t ad_len, std::size_t in_len) {
  const std::uint8_t* extra = record->extra_ct;
  std::size_t extra_len = record->extra_ct_len;
  consume_all(
      c, stream, [&](uint32x4_t s) { absorb(p, piece_of(vreinterpretq_u32_u8(xor_piece(c, s)))); },
      [&](uint32x4_t s) {
        if (c.n == 0) {
          return;
        }
        // The last ciphertext bytes and the first extra ciphertext bytes
        // share one Poly1305 block.
        Piece in;
        gather(in, 0, c.in, c.n);
        const Piece stream_piece = piece_of(s);
        Piece ct = first_bytes(Piece{in.lo ^ stream_piece.lo, in.hi ^ stream_piece.hi}, c.n);
        scatter(c.out, ct, c.n);
        const std::size_t taken = extra_len < 16 - c.n ? extra_len : 16 - c.n;
        gather(ct, c.n, extra, taken);
        absorb(p, ct);
        extra += taken;
        extra_len -= taken;
        c.n = 0;
      });
  absorb_padded(p, extra, extra_len);
  finish(p, ad_len, in_len + record->extra_ct_len, record->key);
}

// Decrypts the remaining (at most 64 * N) bytes, whose whole 16-byte pieces
// are absorbed already.
template <std::size_t N>
[[gnu::always_inline]] inline void open_tail(Poly& p, Cursor& c, const Rows (&stream)[N]) {
  consume_all(
      c, stream, [&](uint32x4_t s) { xor_piece(c, s); },
      [&](uint32x4_t s) {
        if (c.n == 0) {
          return;
        }
        Piece ct;
        gather(ct, 0, c.in, c.n);
        absorb(p, ct);
        const Piece stream_piece = piece_of(s);
        scatter(c.out, Piece{ct.lo ^ stream_piece.lo, ct.hi ^ stream_piece.hi}, c.n);
        c.n = 0;
      });
}

// The whole 16-byte pieces of the first len bytes at in.
[[gnu::always_inline]] inline void absorb_whole(Poly& p, const std::uint8_t* in, std::size_t len) {
  for (; len >= 16; in += 16, len -= 16) absorb(p, in);
}

// Open of the last 1..191 bytes with the one to three blocks from base + 1
// on, absorbing the whole pieces during and after the double rounds.
template <std::size_t N>
[[gnu::always_inline]] inline void open_remainder(Poly& p, Cursor& c, const Cipher& k, std::uint32_t base) {
  const std::uint8_t* absorbing = c.in;
  const std::size_t pieces = c.n / 16;
  Rows stream[N];
  row_blocks<N>(k, base + 1, stream, [&](int i) {
    if (static_cast<std::size_t>(i) < pieces) {
      absorb(p, absorbing);
      absorbing += 16;
    }
  });
  if (pieces > 10) {
    absorb_whole(p, absorbing, 16 * (pieces - 10));
  }
  open_tail(p, c, stream);
}

}  // namespace

// Flattened, so every helper and lambda is inlined and their vectors and
// Poly1305 limbs are registers rather than objects in the stack frame.
[[gnu::flatten]] void chacha20_poly1305_seal_asm(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                                 const std::uint8_t* ad, std::size_t ad_len, SealRecord* record) {
  const Cipher k{reinterpret_cast<const std::uint8_t*>(record)};
  const std::uint32_t counter = record->counter;
  Cursor c{in, out, in_len};
  if (in_len <= kShortBytes) {
    Rows blocks[3];
    row_blocks<3>(k, counter, blocks, [](int) {});
    Poly p = poly_of(blocks[0]);
    chacha20_poly1305_hash_ad(p, ad, ad_len);
    const Rows stream[2] = {blocks[1], blocks[2]};
    seal_tail(p, c, stream, record, ad_len, in_len);
    return;
  }
  Rows stream[5];
  five_blocks(k, counter, counter, stream, [](int) {});
  Poly p = poly_of(stream[4]);
  chacha20_poly1305_hash_ad(p, ad, ad_len);
  if (in_len <= 4 * kBlockBytes) {
    const Rows first[4] = {stream[0], stream[1], stream[2], stream[3]};
    seal_tail(p, c, first, record, ad_len, in_len);
    return;
  }
  // Each batch's ciphertext is absorbed while the next batch is computed.
  const std::uint8_t* written = c.out;
  std::size_t pending = 16;
  each<4>([&](auto j) { xor_block(c, stream[j]); });
  for (std::uint32_t base = counter + 4;; base += 5) {
    five_blocks(k, base, base + 5, stream, [&](int i) {
      absorb(p, written);
      written += 16;
      if (static_cast<std::size_t>(i) + pending >= 20) {
        absorb(p, written);
        written += 16;
      }
    });
    if (c.n <= kBatchBytes) {
      seal_tail(p, c, stream, record, ad_len, in_len);
      return;
    }
    written = c.out;
    pending = 20;
    each<5>([&](auto j) { xor_block(c, stream[j]); });
  }
}

[[gnu::flatten]] void chacha20_poly1305_open_asm(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len,
                                                 const std::uint8_t* ad, std::size_t ad_len, OpenRecord* record) {
  const Cipher k{reinterpret_cast<const std::uint8_t*>(record)};
  const std::uint32_t counter = record->counter;
  Cursor c{in, out, in_len};
  if (in_len <= kShortBytes) {
    Rows blocks[3];
    row_blocks<3>(k, counter, blocks, [](int) {});
    Poly p = poly_of(blocks[0]);
    chacha20_poly1305_hash_ad(p, ad, ad_len);
    if (c.n >= kBlockBytes) {
      absorb_whole(p, c.in, kBlockBytes);
      xor_block(c, blocks[1]);
      absorb_whole(p, c.in, c.n);
      const Rows stream[1] = {blocks[2]};
      open_tail(p, c, stream);
    } else {
      absorb_whole(p, c.in, c.n);
      const Rows stream[1] = {blocks[1]};
      open_tail(p, c, stream);
    }
    finish(p, ad_len, in_len, record->key);
    return;
  }
  Rows key_block[1];
  row_blocks<1>(k, counter, key_block, [](int) {});
  Poly p = poly_of(key_block[0]);
  chacha20_poly1305_hash_ad(p, ad, ad_len);
  std::uint32_t base = counter;
  // Ciphertext is absorbed before its plaintext is written: out may be in.
  while (c.n >= 3 * kBlockBytes) {
    const std::size_t pieces = (c.n < kBatchBytes ? c.n : kBatchBytes) / 16;
    const std::uint8_t* absorbing = c.in;
    Rows stream[5];
    five_blocks(k, base, base + 5, stream, [&](int i) {
      absorb(p, absorbing);
      absorbing += 16;
      if (static_cast<std::size_t>(i) + 10 < pieces) {
        absorb(p, absorbing);
        absorbing += 16;
      }
    });
    base += 5;
    each<3>([&](auto j) { xor_block(c, stream[j]); });
    if (c.n < kBlockBytes) {
      const Rows rest[1] = {stream[3]};
      open_tail(p, c, rest);
      break;
    }
    xor_block(c, stream[3]);
    if (c.n < kBlockBytes) {
      const Rows rest[1] = {stream[4]};
      open_tail(p, c, rest);
      break;
    }
    xor_block(c, stream[4]);
  }
  if (c.n > 2 * kBlockBytes) {
    open_remainder<3>(p, c, k, base);
  } else if (c.n > kBlockBytes) {
    open_remainder<2>(p, c, k, base);
  } else if (c.n > 0) {
    open_remainder<1>(p, c, k, base);
  }
  finish(p, ad_len, in_len, record->key);
}

}  // namespace qiz::lc::chacha20_poly1305

#endif  // __aarch64__
