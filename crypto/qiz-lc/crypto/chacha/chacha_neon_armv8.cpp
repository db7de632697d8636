// ChaCha20 on Advanced SIMD with the integer unit working alongside: four
// blocks per iteration (one in scalar registers, three as vector rows), and
// from 512 bytes on eight (two scalar one after the other, six vector). A
// last partial block passes through a 64-byte stack buffer that is wiped;
// whatever else the compiler spills (key or keystream words, when it runs
// short of registers) is wiped with the whole frame once the work returns.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/chacha/internal.hpp"
#include "crypto/qiz-lc/crypto/chacha/neon_rounds.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"

namespace qiz::lc::chacha {

namespace {

using neon::each;
using neon::reload_after_here;
using neon::Rows;

// The byte permutation 3, 0, 1, 2, 7, 4, 5, 6, ... that rotates each 32-bit
// lane left by 8.
alignas(16) constexpr std::uint32_t kRotate8[4] = {0x02010003, 0x06050407, 0x0a09080b, 0x0e0d0c0f};

[[gnu::always_inline]] inline uint8x16_t rot8() { return vld1q_u8(reinterpret_cast<const std::uint8_t*>(kRotate8)); }

// Where the keystream stands: the 32-bit block counter and the caller's
// record for the nonce.
struct Position {
  const std::uint32_t* key;
  const std::uint32_t* record;
  std::uint32_t counter;
};

// The input rows of block counter + k; the vector blocks add to the 32-bit
// counter word alone.
[[gnu::always_inline]] inline Rows rows_of(const Position& at, std::uint32_t k) {
  return {vld1q_u32(kSigma), vld1q_u32(at.key), vld1q_u32(at.key + 4),
          vsetq_lane_u32(at.counter + k, vld1q_u32(at.record), 0)};
}

struct Scalar {
  std::uint32_t x[16];
};

// The input words of block counter + k; the scalar blocks advance the
// counter and nonce word 0 as one 64-bit number (the same while the caller
// keeps the counter from wrapping).
[[gnu::always_inline]] inline Scalar words_of(const Position& at, std::uint32_t k) {
  const std::uint64_t block = ((std::uint64_t{at.record[1]} << 32) | at.counter) + k;
  return {{kSigma[0], kSigma[1], kSigma[2], kSigma[3], at.key[0], at.key[1], at.key[2], at.key[3], at.key[4], at.key[5],
           at.key[6], at.key[7], static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32),
           at.record[2], at.record[3]}};
}

[[gnu::always_inline]] inline void double_round(Scalar& s) {
  chacha::double_round([&s](int a, int b, int c, int d) { quarter_round(s.x, a, b, c, d); });
}

// Keystream word i + input word i.
[[gnu::always_inline]] inline void add_input(Scalar& s, const Position& at, std::uint32_t k) {
  reload_after_here();
  const Scalar input = words_of(at, k);
  each<16>([&](auto i) { s.x[i] += input.x[i]; });
}

[[gnu::always_inline]] inline void add_input(Rows& v, const Position& at, std::uint32_t k) {
  v = neon::add(v, rows_of(at, k));
}

// XORs one whole keystream block into 64 bytes. The XOR is opaque to the
// compiler so that it stays in general registers: vectorised, it would
// compete with the vector blocks for registers and spill keystream.
[[gnu::always_inline]] inline void xor_block(std::uint8_t* out, const std::uint8_t* in, const Scalar& s) {
  std::uint64_t words[8];
  each<8>([&](auto i) {
    words[i] = load_le<std::uint64_t>(in + 8 * i);
    asm("eor %0, %0, %1\n\teor %0, %0, %2, lsl #32"
        : "+r"(words[i])
        : "r"(std::uint64_t{s.x[2 * i]}), "r"(std::uint64_t{s.x[2 * i + 1]}));
  });
  each<8>([&](auto i) { store_le(out + 8 * i, words[i]); });
}

[[gnu::always_inline]] inline void xor_block(std::uint8_t* out, const std::uint8_t* in, const Rows& v) {
  vst1q_u8(out, veorq_u8(vld1q_u8(in), vreinterpretq_u8_u32(v.a)));
  vst1q_u8(out + 16, veorq_u8(vld1q_u8(in + 16), vreinterpretq_u8_u32(v.b)));
  vst1q_u8(out + 32, veorq_u8(vld1q_u8(in + 32), vreinterpretq_u8_u32(v.c)));
  vst1q_u8(out + 48, veorq_u8(vld1q_u8(in + 48), vreinterpretq_u8_u32(v.d)));
}

[[gnu::always_inline]] inline void store(std::uint8_t* out, const Scalar& s) {
  each<16>([&](auto i) { store_le(out + 4 * i, s.x[i]); });
}

[[gnu::always_inline]] inline void store(std::uint8_t* out, const Rows& v) {
  vst1q_u8(out, vreinterpretq_u8_u32(v.a));
  vst1q_u8(out + 16, vreinterpretq_u8_u32(v.b));
  vst1q_u8(out + 32, vreinterpretq_u8_u32(v.c));
  vst1q_u8(out + 48, vreinterpretq_u8_u32(v.d));
}

// The bytes still to process.
struct Cursor {
  std::uint8_t* out;
  const std::uint8_t* in;
  std::size_t len;

  void advance(std::size_t n) {
    out += n;
    in += n;
    len -= n;
  }
};

// Blocks counter .. counter + 3 until len runs out: the first in scalar
// registers, the others as vector rows, their double rounds interleaved.
[[gnu::always_inline]] inline void four_block_loop(Cursor& c, Position& at) {
  while (c.len > 0) {
    Scalar s = words_of(at, 0);
    Rows v[3];
    each<3>([&](auto j) { v[j] = rows_of(at, 1 + j); });
    for (int i = 0; i < 10; ++i) {
      each<3>([&](auto j) { neon::double_round(v[j], rot8()); });
      double_round(s);
    }
    add_input(s, at, 0);
    each<3>([&](auto j) { add_input(v[j], at, 1 + j); });
    if (c.len >= 4 * kBlockBytes) {
      xor_block(c.out, c.in, s);
      each<3>([&](auto j) { xor_block(c.out + kBlockBytes * (1 + j), c.in + kBlockBytes * (1 + j), v[j]); });
      c.advance(4 * kBlockBytes);
      at.counter += 4;
      continue;
    }
    // The last 1..255 bytes: whole blocks in counter order, then the first
    // short one through the buffer.
    alignas(16) std::uint8_t stream[kBlockBytes];
    bool buffered = false;
    const auto take = [&](const auto& block) {
      if (c.len >= kBlockBytes) {
        xor_block(c.out, c.in, block);
        c.advance(kBlockBytes);
      } else if (c.len > 0) {
        store(stream, block);
        for (std::size_t i = 0; i < c.len; ++i) c.out[i] = c.in[i] ^ stream[i];
        c.advance(c.len);
        buffered = true;
      }
    };
    take(s);
    each<3>([&](auto j) { take(v[j]); });
    if (buffered) {
      OPENSSL_cleanse(stream, sizeof stream);
    }
  }
}

// Overwrites the stack just below the caller's frame, where the frames of
// the flattened routines below lived (a few hundred bytes; this is well
// deeper), so nothing they spilled outlives the call.
[[gnu::noinline]] void wipe_dead_frames() {
  std::uint8_t area[1024];
  OPENSSL_cleanse(area, sizeof area);
}

// Flattened, so every helper is inlined and key and keystream are mostly
// registers rather than objects in the stack frame.
[[gnu::flatten, gnu::noinline]] void eight_block_loop(Cursor c, Position at) {
  while (c.len >= 8 * kBlockBytes) {
    // Blocks 2..7 as vector rows through all 10 double rounds; blocks 0 and
    // 1 in scalar registers, two double rounds per vector one, each written
    // as soon as it is done.
    Rows v[6];
    each<6>([&](auto j) { v[j] = rows_of(at, 2 + j); });
    for (std::uint32_t k = 0; k < 2; ++k) {
      Scalar s = words_of(at, k);
      for (int i = 0; i < 5; ++i) {
        each<6>([&](auto j) { neon::double_round(v[j], rot8()); });
        double_round(s);
        double_round(s);
      }
      add_input(s, at, k);
      xor_block(c.out + kBlockBytes * k, c.in + kBlockBytes * k, s);
    }
    reload_after_here();
    each<6>([&](auto j) {
      add_input(v[j], at, 2 + j);
      xor_block(c.out + kBlockBytes * (2 + j), c.in + kBlockBytes * (2 + j), v[j]);
    });
    c.advance(8 * kBlockBytes);
    at.counter += 8;
  }
  if (c.len >= 3 * kBlockBytes) {
    four_block_loop(c, at);
  } else if (c.len > 0) {
    const std::uint32_t record[4] = {at.counter, at.record[1], at.record[2], at.record[3]};
    ChaCha20_ctr32_nohw(c.out, c.in, c.len, at.key, record);
  }
}

[[gnu::flatten, gnu::noinline]] void four_blocks_only(Cursor c, Position at) { four_block_loop(c, at); }

}  // namespace

void ChaCha20_ctr32_neon_8x(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                            const std::uint32_t counter[4]) {
  eight_block_loop(Cursor{out, in, len}, Position{key, counter, counter[0]});
  wipe_dead_frames();
}

void ChaCha20_ctr32_neon(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint32_t key[8],
                         const std::uint32_t counter[4]) {
  if (len >= 8 * kBlockBytes) {
    ChaCha20_ctr32_neon_8x(out, in, len, key, counter);
    return;
  }
  four_blocks_only(Cursor{out, in, len}, Position{key, counter, counter[0]});
  wipe_dead_frames();
}

}  // namespace qiz::lc::chacha

#endif  // __aarch64__
