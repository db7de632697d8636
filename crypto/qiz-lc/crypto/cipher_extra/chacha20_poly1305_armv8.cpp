// The fused ChaCha20-Poly1305 seal and open: the data is encrypted or
// decrypted 256 bytes at a time with Advanced SIMD ChaCha20 and the
// ciphertext absorbed in the same pass, by a Poly1305 in radix 2^64 whose
// branches depend on lengths only.
#if defined(__aarch64__)

#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/chacha/internal.hpp"
#include "crypto/qiz-lc/crypto/cipher_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/endian.hpp"

namespace qiz::lc::chacha20_poly1305 {

namespace {

__extension__ typedef unsigned __int128 u128;
using chacha::kBlockBytes;

constexpr std::size_t kStreamBytes = 4 * kBlockBytes;

struct Stream {
  std::uint32_t key[8];
  std::uint32_t counter[4];

  Stream(const std::uint8_t key_bytes[32], std::uint32_t block, const std::uint8_t nonce[12]) {
    for (int i = 0; i < 8; ++i) key[i] = load_le<std::uint32_t>(key_bytes + 4 * i);
    counter[0] = block;
    for (int i = 0; i < 3; ++i) counter[1 + i] = load_le<std::uint32_t>(nonce + 4 * i);
  }
  ~Stream() { OPENSSL_cleanse(this, sizeof *this); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

// acc = acc0 + acc1 * 2^64 + acc2 * 2^128, partly reduced modulo 2^130 - 5.
struct Poly64 {
  std::uint64_t acc0 = 0, acc1 = 0, acc2 = 0;
  std::uint64_t r0 = 0, r1 = 0;
  std::uint64_t s0 = 0, s1 = 0;

  // Keyed by the first half of the stream's current block.
  explicit Poly64(const Stream& stream) {
    std::uint8_t key[kBlockBytes];
    chacha::block(key, stream.key, stream.counter);
    r0 = load_le<std::uint64_t>(key) & 0x0ffffffc0fffffff;
    r1 = load_le<std::uint64_t>(key + 8) & 0x0ffffffc0ffffffc;
    s0 = load_le<std::uint64_t>(key + 16);
    s1 = load_le<std::uint64_t>(key + 24);
    OPENSSL_cleanse(key, sizeof key);
  }
  ~Poly64() { OPENSSL_cleanse(this, sizeof *this); }
  Poly64(const Poly64&) = delete;
  Poly64& operator=(const Poly64&) = delete;

  // acc = (acc + block + 2^128) * r, reduced to below 2^131.
  void block(const std::uint8_t* in) {
    u128 sum = u128{acc0} + load_le<std::uint64_t>(in);
    acc0 = static_cast<std::uint64_t>(sum);
    sum = u128{acc1} + load_le<std::uint64_t>(in + 8) + static_cast<std::uint64_t>(sum >> 64);
    acc1 = static_cast<std::uint64_t>(sum);
    acc2 += 1 + static_cast<std::uint64_t>(sum >> 64);

    const u128 p00 = u128{acc0} * r0;
    const u128 p01 = u128{acc0} * r1;
    const u128 p10 = u128{acc1} * r0;
    const u128 p11 = u128{acc1} * r1;
    const std::uint64_t t0 = static_cast<std::uint64_t>(p00);
    const u128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    const std::uint64_t t1 = static_cast<std::uint64_t>(mid);
    const u128 high = (p01 >> 64) + (p10 >> 64) + static_cast<std::uint64_t>(p11) + u128{acc2} * r0 + (mid >> 64);
    const std::uint64_t t2 = static_cast<std::uint64_t>(high);
    const std::uint64_t t3 = static_cast<std::uint64_t>(p11 >> 64) + acc2 * r1 + static_cast<std::uint64_t>(high >> 64);

    // t mod 2^130 + 5 * (t >> 130), as 4 * (t >> 130) + (t >> 130).
    acc0 = t0;
    acc1 = t1;
    acc2 = t2 & 3;
    add(t2 & ~std::uint64_t{3}, t3);
    add((t2 >> 2) | (t3 << 62), t3 >> 2);
  }

  void add(std::uint64_t lo, std::uint64_t hi) {
    u128 sum = u128{acc0} + lo;
    acc0 = static_cast<std::uint64_t>(sum);
    sum = u128{acc1} + hi + static_cast<std::uint64_t>(sum >> 64);
    acc1 = static_cast<std::uint64_t>(sum);
    acc2 += static_cast<std::uint64_t>(sum >> 64);
  }

  // Whole blocks of in, then the rest zero-padded to a block.
  void padded(const std::uint8_t* in, std::size_t len) {
    for (; len >= 16; in += 16, len -= 16) {
      block(in);
    }
    if (len > 0) {
      std::uint8_t last[16] = {};
      std::memcpy(last, in, len);
      block(last);
      OPENSSL_cleanse(last, sizeof last);
    }
  }

  // (acc mod p + s) mod 2^128; acc < 2p, so one select reduces it.
  void finish(std::uint8_t tag[16], std::size_t ad_len, std::size_t ct_len) {
    std::uint8_t lengths[16];
    store_le(lengths, std::uint64_t{ad_len});
    store_le(lengths + 8, std::uint64_t{ct_len});
    block(lengths);
    u128 g = u128{acc0} + 5;
    const std::uint64_t g0 = static_cast<std::uint64_t>(g);
    g = u128{acc1} + static_cast<std::uint64_t>(g >> 64);
    const std::uint64_t g1 = static_cast<std::uint64_t>(g);
    const std::uint64_t g2 = acc2 + static_cast<std::uint64_t>(g >> 64) - 4;
    const std::uint64_t keep_g = (g2 >> 63) - 1;  // all ones when acc >= p
    const std::uint64_t h0 = (acc0 & ~keep_g) | (g0 & keep_g);
    const std::uint64_t h1 = (acc1 & ~keep_g) | (g1 & keep_g);
    u128 out = u128{h0} + s0;
    store_le(tag, static_cast<std::uint64_t>(out));
    out = u128{h1} + s1 + static_cast<std::uint64_t>(out >> 64);
    store_le(tag + 8, static_cast<std::uint64_t>(out));
  }
};

void chacha20_poly1305_hash_ad(Poly64& poly, const std::uint8_t* ad, std::size_t ad_len) {
  if (ad_len == 0) {
    return;
  }
  poly.padded(ad, ad_len);
}

void xor_stream(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* stream, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = in[i] ^ stream[i];
  }
}

}  // namespace

void chacha20_poly1305_seal_asm(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, SealRecord* record) {
  Stream stream(record->key, record->counter, record->nonce);
  Poly64 poly(stream);
  chacha20_poly1305_hash_ad(poly, ad, ad_len);
  ++stream.counter[0];
  std::uint8_t keystream[kStreamBytes];
  for (std::size_t done = 0; done < in_len;) {
    chacha::neon_four_blocks(keystream, stream.key, stream.counter);
    stream.counter[0] += 4;
    const std::size_t n = in_len - done < kStreamBytes ? in_len - done : kStreamBytes;
    xor_stream(out + done, in + done, keystream, n);
    // Whole ciphertext blocks now; a partial last one joins the extra
    // ciphertext below.
    for (std::size_t at = 0; at + 16 <= n; at += 16) {
      poly.block(out + done + at);
    }
    done += n;
  }
  OPENSSL_cleanse(keystream, sizeof keystream);

  const std::size_t tail = in_len % 16;
  const std::uint8_t* extra = record->extra_ct;
  std::size_t extra_len = record->extra_ct_len;
  if (tail > 0) {
    std::uint8_t last[16] = {};
    std::memcpy(last, out + in_len - tail, tail);
    const std::size_t taken = extra_len < 16 - tail ? extra_len : 16 - tail;
    if (taken > 0) {
      std::memcpy(last + tail, extra, taken);
    }
    poly.block(last);
    extra += taken;
    extra_len -= taken;
  }
  if (extra_len > 0) {
    poly.padded(extra, extra_len);
  }
  poly.finish(record->key, ad_len, in_len + record->extra_ct_len);
}

void chacha20_poly1305_open_asm(std::uint8_t* out, const std::uint8_t* in, std::size_t in_len, const std::uint8_t* ad,
                                std::size_t ad_len, OpenRecord* record) {
  Stream stream(record->key, record->counter, record->nonce);
  Poly64 poly(stream);
  chacha20_poly1305_hash_ad(poly, ad, ad_len);
  ++stream.counter[0];
  std::uint8_t keystream[kStreamBytes];
  for (std::size_t done = 0; done < in_len;) {
    const std::size_t n = in_len - done < kStreamBytes ? in_len - done : kStreamBytes;
    // Absorbed before it is overwritten: out may be in.
    poly.padded(in + done, n);
    chacha::neon_four_blocks(keystream, stream.key, stream.counter);
    stream.counter[0] += 4;
    xor_stream(out + done, in + done, keystream, n);
    done += n;
  }
  OPENSSL_cleanse(keystream, sizeof keystream);
  poly.finish(record->key, ad_len, in_len);
}

}  // namespace qiz::lc::chacha20_poly1305

#endif  // __aarch64__
