// The portable Montgomery product in its three shapes, and the record of the
// path the last product took.
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/mont_mul_shapes.hpp"

namespace qiz::lc::bn {

namespace {

thread_local MontPath last_mont_path = MontPath::kNone;

struct PortableWords {
  static BN_ULONG mul_add(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG w) {
    return bn_mul_add_words(r, a, n, w);
  }
  static void finish(BN_ULONG* r, BN_ULONG* t, BN_ULONG carry, const BN_ULONG* np,
                     std::size_t num) {
    bn_reduce_once(r, t, carry, np, num);
    OPENSSL_cleanse(t, sizeof(BN_ULONG) * num);
  }
};

}  // namespace

void bn_mont_record_path(MontPath path) { last_mont_path = path; }

MontPath bn_last_mont_path() { return last_mont_path; }

BN_ULONG bn_mont_reduce_words(std::size_t k, BN_ULONG* z, const BN_ULONG* m, BN_ULONG w) {
  return mont_shapes::reduce_rows<PortableWords>(k, z, m, w);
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
