// The Montgomery product's three shapes on AArch64: rows of products with
// the carries in flags (mul/umulh with adds/adcs), and a finish that
// subtracts np with sbcs, picks the result with csel and zeroes the running
// value while copying it out.
#if defined(__aarch64__)

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/mont_mul_shapes.hpp"

namespace qiz::lc::bn {

namespace {

struct Armv8Words {
  static constexpr bool kColumnProduct = false;
  // r[0 .. n) += a * w, two words per step; returns the carry word.
  static BN_ULONG mul_add(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG w) {
    std::size_t pairs = n / 2;
    BN_ULONG carry = 0, a0, a1, r0, r1, l0, l1, h0, h1;
    __asm__ volatile(
        "cbz %[pairs], 2f\n"
        "1:\n"
        "ldp %[a0], %[a1], [%[a]], #16\n"
        "ldp %[r0], %[r1], [%[r]]\n"
        "mul %[l0], %[a0], %[w]\n"
        "umulh %[h0], %[a0], %[w]\n"
        "mul %[l1], %[a1], %[w]\n"
        "umulh %[h1], %[a1], %[w]\n"
        "adds %[l0], %[l0], %[r0]\n"
        "adc %[h0], %[h0], xzr\n"
        "adds %[l0], %[l0], %[carry]\n"
        "adc %[h0], %[h0], xzr\n"
        "adds %[l1], %[l1], %[r1]\n"
        "adc %[h1], %[h1], xzr\n"
        "adds %[l1], %[l1], %[h0]\n"
        "adc %[carry], %[h1], xzr\n"
        "stp %[l0], %[l1], [%[r]], #16\n"
        "sub %[pairs], %[pairs], #1\n"
        "cbnz %[pairs], 1b\n"
        "2:\n"
        "tbz %[n], #0, 3f\n"
        "ldr %[a0], [%[a]]\n"
        "ldr %[r0], [%[r]]\n"
        "mul %[l0], %[a0], %[w]\n"
        "umulh %[h0], %[a0], %[w]\n"
        "adds %[l0], %[l0], %[r0]\n"
        "adc %[h0], %[h0], xzr\n"
        "adds %[l0], %[l0], %[carry]\n"
        "adc %[carry], %[h0], xzr\n"
        "str %[l0], [%[r]]\n"
        "3:\n"
        : [carry] "+&r"(carry), [pairs] "+&r"(pairs), [r] "+&r"(r), [a] "+&r"(a),
          [a0] "=&r"(a0), [a1] "=&r"(a1), [r0] "=&r"(r0), [r1] "=&r"(r1), [l0] "=&r"(l0),
          [l1] "=&r"(l1), [h0] "=&r"(h0), [h1] "=&r"(h1)
        : [w] "r"(w), [n] "r"(n)
        : "cc", "memory");
    return carry;
  }

  static BN_ULONG reduce(std::size_t k, BN_ULONG* z, const BN_ULONG* m, BN_ULONG w) {
    return mont_shapes::reduce_rows<Armv8Words>(k, z, m, w);
  }

  // r = t - np, then r = t where that borrowed past the carry word; t is
  // zeroed as it is read the second time. num >= 1.
  static void finish(BN_ULONG* r, BN_ULONG* t, BN_ULONG carry, const BN_ULONG* np,
                     std::size_t num) {
    std::size_t count = num;
    BN_ULONG* out = r;
    const BN_ULONG* in = t;
    BN_ULONG x, y;
    __asm__ volatile(
        "cmp xzr, xzr\n"  // carry set: no borrow yet
        "1:\n"
        "ldr %[x], [%[in]], #8\n"
        "ldr %[y], [%[np]], #8\n"
        "sbcs %[x], %[x], %[y]\n"
        "str %[x], [%[out]], #8\n"
        "sub %[count], %[count], #1\n"
        "cbnz %[count], 1b\n"
        // Carry clear after the top word: t < np, keep t.
        "sbcs %[carry], %[carry], xzr\n"
        "mov %[count], %[num]\n"
        "mov %[out], %[r]\n"
        "mov %[in], %[t]\n"
        "2:\n"
        "ldr %[x], [%[in]]\n"
        "ldr %[y], [%[out]]\n"
        "csel %[y], %[x], %[y], cc\n"
        "str xzr, [%[in]], #8\n"
        "str %[y], [%[out]], #8\n"
        "sub %[count], %[count], #1\n"
        "cbnz %[count], 2b\n"
        : [count] "+&r"(count), [out] "+&r"(out), [in] "+&r"(in), [np] "+&r"(np),
          [carry] "+&r"(carry), [x] "=&r"(x), [y] "=&r"(y)
        : [num] "r"(num), [r] "r"(r), [t] "r"(t)
        : "cc", "memory");
  }
};

}  // namespace

void bn_mul_mont_word_by_word_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                    const BN_ULONG* np, const BN_ULONG* n0, std::size_t num) {
  mont_shapes::word_by_word<Armv8Words>(r, a, b, np, n0, num);
}

void bn_mul_mont_four_way_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                const BN_ULONG* np, const BN_ULONG* n0, std::size_t num) {
  mont_shapes::four_way<Armv8Words>(r, a, b, np, n0, num);
}

void bn_sqr_mont_8n_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, const BN_ULONG* n0,
                          std::size_t num) {
  mont_shapes::square_8n<Armv8Words>(r, a, np, n0, num);
}

int bn_mul_mont_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                      const BN_ULONG* n0, std::size_t num) {
  return mont_shapes::dispatch<Armv8Words>(r, a, b, np, n0, num);
}

}  // namespace qiz::lc::bn

#endif  // defined(__aarch64__)
