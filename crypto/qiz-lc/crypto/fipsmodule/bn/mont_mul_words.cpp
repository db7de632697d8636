// The portable Montgomery product in its three shapes, and the record of the
// path the last product took.
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/column.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/mont_mul_shapes.hpp"

namespace qiz::lc::bn {

namespace {

thread_local MontPath last_mont_path = MontPath::kNone;

// The reduction column by column: the running column stays in registers
// instead of each quotient word's row going through memory. Quotient word i
// is chosen once column i holds everything below it, so the quotient, and
// with it every output word, is the row-wise one.
BN_ULONG reduce_columns(std::size_t k, BN_ULONG* z, const BN_ULONG* m, BN_ULONG w) {
  Column column;
  for (std::size_t i = 0; i < k; ++i) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < i; ++j) {
      column.add(z[j], m[i - j]);
    }
    column.add_word(z[i]);
    const BN_ULONG low = column.take();
    const BN_ULONG q = low * w;
    // q m[0] + low clears the column's low word; its high word carries on.
    const crypto_dword_t cleared = static_cast<crypto_dword_t>(q) * m[0] + low;
    column.add_word(static_cast<BN_ULONG>(cleared >> 64));
    z[i] = q;
  }
  for (std::size_t i = k; i < 2 * k; ++i) {
#pragma GCC unroll 4
    for (std::size_t j = i - k + 1; j < k; ++j) {
      column.add(z[j], m[i - j]);
    }
    column.add_word(z[i]);
    z[i] = column.take();
  }
  return column.take();
}

struct PortableWords {
  static constexpr bool kColumnProduct = true;
  static BN_ULONG mul_add(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG w) {
    return bn_mul_add_words(r, a, n, w);
  }
  static void finish(BN_ULONG* r, BN_ULONG* t, BN_ULONG carry, const BN_ULONG* np,
                     std::size_t num) {
    bn_reduce_once(r, t, carry, np, num);
    OPENSSL_cleanse(t, sizeof(BN_ULONG) * num);
  }
  static BN_ULONG reduce(std::size_t k, BN_ULONG* z, const BN_ULONG* m, BN_ULONG w) {
    return reduce_columns(k, z, m, w);
  }
};

}  // namespace

void bn_mont_record_path(MontPath path) { last_mont_path = path; }

MontPath bn_last_mont_path() { return last_mont_path; }

BN_ULONG bn_mont_reduce_words(std::size_t k, BN_ULONG* z, const BN_ULONG* m, BN_ULONG w) {
  return reduce_columns(k, z, m, w);
}

void bn_mul_mont_word_by_word(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                              const BN_ULONG* np, const BN_ULONG* n0, std::size_t num) {
  mont_shapes::word_by_word<PortableWords>(r, a, b, np, n0, num);
}

void bn_mul_mont_four_way(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                          const BN_ULONG* n0, std::size_t num) {
  mont_shapes::four_way<PortableWords>(r, a, b, np, n0, num);
}

void bn_sqr_mont_8n(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, const BN_ULONG* n0,
                    std::size_t num) {
  mont_shapes::square_8n<PortableWords>(r, a, np, n0, num);
}

int bn_mul_mont_nohw(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                     const BN_ULONG* n0, std::size_t num) {
  return mont_shapes::dispatch<PortableWords>(r, a, b, np, n0, num);
}

}  // namespace qiz::lc::bn
