// The big-number routines meant for secrets, with every operand word (and
// the shift count) marked undefined.
#include <cstdint>
#include <initializer_list>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/testing/seams/scripted_source.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {
namespace {

using namespace qiz::lc::bn;

// Builds big numbers from fixed words, marks their storage secret and runs the constant-time
// arithmetic on them, so that memcheck can report a branch or address that depends on a marked
// word. No result is compared with an expected value; the calls matter only for the paths they
// execute. The helpers store the words first and mark them afterwards, and the checks then pass
// the marked numbers to the routines. Each check creates and releases its own objects, so check_bn
// could run them in another order.
constexpr std::size_t kWords = 4;

// The caller frees the result. The zero third word puts a gap inside the value: seed 0x1234 gives
// 0x1234, 0x369c, 0, 0x91a, least significant word first.
BIGNUM* secret_number(BN_ULONG seed) {
  BIGNUM* bn = BN_new();
  const BN_ULONG words[kWords] = {seed, seed * 3, 0, seed >> 1};
  bn_set_words(bn, words, kWords);
  secret_bytes(bn->d, sizeof(BN_ULONG) * kWords);
  return bn;
}

void check_words() {
  BN_ULONG a[kWords] = {1, 2, 3, 4}, b[kWords] = {5, 6, 0, 1};
  // The modulus stays public. Its top word 9 exceeds the top words of a and b (4 and 1), so both
  // operands are already reduced, as modular addition and subtraction require.
  const BN_ULONG m[kWords] = {~BN_ULONG{0}, ~BN_ULONG{0}, 7, 9};
  BN_ULONG r[kWords], tmp[kWords];
  secret(a);
  secret(b);
  // The lengths differ on purpose, four words against three, so the unequal-width case is run too.
  bn_cmp_words_consttime(a, kWords, b, kWords - 1);
  bn_less_than_words(a, b, kWords);
  BN_ULONG mask = a[0] & 1;
  // Marks the whole word, not just the bit that came from a[0]. Here a[0] is 1, so 0 - mask is all
  // ones; an even a[0] would give zero.
  secret(mask);
  bn_select_words(r, 0 - mask, a, b, kWords);
  BN_ULONG carry = 0;
  bn_reduce_once(r, a, carry, m, kWords);
  bn_mod_add_words(r, a, b, m, tmp, kWords);
  bn_mod_sub_words(r, a, b, m, tmp, kWords);
  // The copy carries the undefined state of a[1] with it, so w needs no mark of its own.
  BN_ULONG w = a[1];
  BN_num_bits_word(w);
}

void check_numbers() {
  BIGNUM* a = secret_number(0x1234);
  BIGNUM* b = secret_number(0x9876);
  BN_count_low_zero_bits(a);
  BN_equal_consttime(a, b);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r = BN_new();
  // 77 is 64 + 13, so the shift moves by a whole word as well as by bits within a word.
  unsigned shift = 77;
  secret(shift);
  bn_rshift_secret_shift(r, a, shift, ctx);
  BN_free(r);
  BN_CTX_free(ctx);
  BN_free(a);
  BN_free(b);
}

// Operands of every width the product and square dispatch tell apart.
BIGNUM* secret_number_of(std::size_t width, BN_ULONG seed) {
  BIGNUM* bn = BN_new();
  // Limits width to 1 through 32; a width of 0 would also make the top-word index below wrap.
  BN_ULONG words[32];
  for (std::size_t i = 0; i < width; ++i) {
    // Multiplication binds tighter than XOR: for seed 0x5151, word 0 is 0x5151 ^ 0xa2a20000 =
    // 0xa2a25151.
    words[i] = seed * (i + 1) ^ (seed << 17);
  }
  // Setting the top bit makes the bit length exactly width * 64, which the division check relies
  // on for its minimum length.
  words[width - 1] |= BN_ULONG{1} << 63;
  bn_set_words(bn, words, width);
  secret_bytes(bn->d, sizeof(BN_ULONG) * width);
  return bn;
}

void check_products_and_division() {
  struct Widths {
    std::size_t a, b;
  };
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r = BN_new();
  BIGNUM* q = BN_new();
  // b is never narrower than a. The pairs {5, 9} and {16, 17} give unequal operands, the others
  // equal ones.
  for (const Widths w : {Widths{8, 8}, Widths{5, 9}, Widths{16, 16}, Widths{16, 17},
                         Widths{24, 24}, Widths{4, 4}, Widths{12, 12}, Widths{32, 32}}) {
    BIGNUM* a = secret_number_of(w.a, 0x5151);
    BIGNUM* b = secret_number_of(w.b, 0xa3a3);
    bn_mul_consttime(r, a, b, ctx);
    bn_sqr_consttime(r, a, ctx);
    // The divisor's length is public by design.
    const unsigned min_bits = static_cast<unsigned>(w.a) * BN_BITS2;
    // b is divided by a twice: first with no promise about the divisor's length, then with its
    // exact length, for example 5 * 64 = 320 bits when a has five words.
    bn_div_consttime(q, r, b, a, 0, ctx);
    bn_div_consttime(q, r, b, a, min_bits, ctx);
    bn_mod_u16_consttime(a, 65521);
    BN_free(a);
    BN_free(b);
  }
  BN_free(q);
  BN_free(r);
  BN_CTX_free(ctx);
}

// A secret odd modulus of 8 words; only its width is public.
void check_montgomery() {
  constexpr std::size_t kNum = 8;
  BN_ULONG n[kNum], a[kNum], b[kNum], r[kNum], t[2 * kNum];
  for (std::size_t i = 0; i < kNum; ++i) {
    // Every word gets its low and top bits set, so n is odd, as Montgomery arithmetic needs, and
    // fills all eight words. The shifts below then keep the top words of a and b under 2^61 and
    // 2^59, so both are less than n.
    n[i] = 0x9e3779b97f4a7c15 * (i + 1) | 1 | (BN_ULONG{1} << 63);
    a[i] = n[i] >> 3;
    b[i] = n[i] >> 5;
  }
  BN_MONT_CTX mont;
  bn_mont_ctx_init(&mont);
  bn_set_words(&mont.N, n, kNum);
  secret_bytes(mont.N.d, sizeof n);
  secret(n);
  secret(a);
  secret(b);
  // Computed from the modulus after it was marked, so the inversion itself runs on secret input.
  mont.n0[0] = bn_neg_inv_mod_r_u64(mont.N.d[0]);
  mont.n0[1] = 0;
  bn_mul_mont_word_by_word(r, a, b, n, mont.n0, kNum);
  bn_mul_mont_word_by_word(r, a, a, n, mont.n0, kNum);
  for (std::size_t i = 0; i < 2 * kNum; ++i) {
    // t inherits its undefined state from a and b, so it is not marked separately.
    t[i] = a[i % kNum] ^ b[(i + 3) % kNum];
  }
  // Montgomery reduction needs t below n * 2^512. The top word was under 2^61 and is now under
  // 2^59, while the top word of n is at least 2^63.
  t[2 * kNum - 1] >>= 2;
  bn_from_montgomery_in_place(r, kNum, t, 2 * kNum, &mont);
  BN_ULONG flag = t[kNum] & 1;
  bn_cond_sub_words(kNum, r, t + kNum, flag | bn_ge_words(kNum, t + kNum, kNum, n), n);
  bn_mont_reduce_words(kNum, t, n, mont.n0[0]);
  // The product needs 8 + 8 = 16 words, exactly the size of t, whose earlier contents are no
  // longer needed.
  bn_mul_generic_words(2 * kNum, t, kNum, a, kNum, b);
  bn_sqr_generic_words(2 * kNum, t, kNum, a);
  bn_mont_ctx_cleanup(&mont);
}

// The product's shapes and the fixed-size kernel at every kernel size, the
// dispatch, and the small-width product, on secret operands and modulus.
void check_montgomery_products() {
  constexpr std::size_t kMax = 32;
  for (const std::size_t num :
       {std::size_t{6}, std::size_t{8}, std::size_t{16}, std::size_t{24}, kMax}) {
    BN_ULONG n[kMax], a[kMax], b[kMax], r[kMax];
    for (std::size_t i = 0; i < num; ++i) {
      n[i] = 0x9e3779b97f4a7c15 * (i + 7) | 1 | (BN_ULONG{1} << 63);
      a[i] = n[i] >> 3;
      b[i] = n[i] >> 5;
    }
    // Filled in by hand with N and n0, which are all that a Montgomery product uses; RR is
    // computed only at the end of the pass.
    BN_MONT_CTX mont;
    bn_mont_ctx_init(&mont);
    bn_set_words(&mont.N, n, num);
    // Uses n while it is still public. The marks are set further down, once all the values are in
    // place, and cover n0 as well.
    mont.n0[0] = bn_neg_inv_mod_r_u64(n[0]);
    mont.n0[1] = 0;
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    bn_set_words(x, a, num);
    bn_set_words(y, b, num);
    secret_bytes(x->d, sizeof(BN_ULONG) * num);
    secret_bytes(y->d, sizeof(BN_ULONG) * num);
    secret_bytes(mont.N.d, sizeof(BN_ULONG) * num);
    secret_bytes(n, sizeof(BN_ULONG) * num);
    secret_bytes(a, sizeof(BN_ULONG) * num);
    secret_bytes(b, sizeof(BN_ULONG) * num);
    secret(mont.n0);
    bn_mul_mont_nohw(r, a, b, n, mont.n0, num);
    bn_mul_mont_nohw(r, a, a, n, mont.n0, num);
    // Of the sizes in the list only 6 is skipped here.
    if (num % 8 == 0) {
      bn_mul_mont_karatsuba(r, a, b, n, mont.n0[0], num);
      bn_mul_mont_karatsuba(r, a, a, n, mont.n0[0], num);
    }
    BN_CTX* ctx = BN_CTX_new();
    // The result overwrites an operand, here and in the squaring of y, so the aliased calls are
    // covered.
    BN_mod_mul_montgomery(x, x, y, &mont, ctx);
    BN_mod_mul_montgomery(y, y, y, &mont, ctx);
    if (num <= BN_SMALL_MAX_WORDS) {
      bn_mod_mul_montgomery_small(r, a, b, num, &mont);
    }
    // R^2 mod N from N's length alone.
    bn_mont_ctx_set_RR_consttime(&mont, ctx);
    BN_CTX_free(ctx);
    BN_free(y);
    BN_free(x);
    bn_mont_ctx_cleanup(&mont);
  }
}

// A public 16-word modulus; secret base and exponent.
void check_exponentiation() {
  constexpr std::size_t kNum = 16;
  BN_ULONG n[kNum], a[kNum], p[kNum];
  for (std::size_t i = 0; i < kNum; ++i) {
    n[i] = 0x9e3779b97f4a7c15 * (i + 3) | 1 | (BN_ULONG{1} << 63);
    a[i] = n[i] >> 2;
    // The XOR touches only low bits, so the top bit survives and the exponent has the full 16 * 64
    // = 1024 bits.
    p[i] = n[i] ^ 0x5555;
  }
  BIGNUM* m = BN_new();
  BIGNUM* base = BN_new();
  BIGNUM* exponent = BN_new();
  BIGNUM* r = BN_new();
  bn_set_words(m, n, kNum);
  bn_set_words(base, a, kNum);
  bn_set_words(exponent, p, kNum);
  secret_bytes(base->d, sizeof a);
  secret_bytes(exponent->d, sizeof p);
  BN_CTX* ctx = BN_CTX_new();
  // The context is built from m, which is never marked, so its setup works on public data.
  BN_MONT_CTX* mont = BN_MONT_CTX_new_for_modulus(m, ctx);
  BN_mod_exp_mont_consttime(r, base, exponent, m, ctx, mont);
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(exponent);
  BN_free(base);
  BN_free(m);
}

void check_bytes() {
  BIGNUM* a = secret_number(0x4242);
  // Eight bytes more than the 32 that four words occupy, so both conversions must also pad.
  std::uint8_t out[40];
  BN_bn2bin_padded(out, sizeof out, a);
  bn_words_to_big_endian(out, sizeof out, a->d, kWords);
  // Thirty bytes are three whole words and six bytes over, so the most significant word is filled
  // only in part: 1, 2, 3 and three zeros make it 0x010203000000.
  std::uint8_t in[30] = {1, 2, 3};
  secret(in);
  BN_ULONG words[kWords];
  bn_big_endian_to_words(words, kWords, in, sizeof in);
  BN_free(a);
}

void check_recoding() {
  BN_ULONG scalar[6] = {1, 2, 3, 4, 5, 6};
  secret(scalar);
  std::int16_t digits[77];
  // The bit length must match the array: 6 words of 64 bits are 384.
  ec_scalar_rwnaf_recode(digits, scalar, 384);
}

// RSA key generation's GCD, least common multiple, relative primality and
// inverse modulo a secret even number.
void check_gcd_and_inverse() {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* a = secret_number(0x10001);
  // n is even and a is odd, because the seeds become the lowest words; the two therefore share no
  // factor of two.
  BIGNUM* n = secret_number(0x2468);
  BIGNUM* r = BN_new();
  unsigned shift = 0;
  bn_gcd_consttime(r, &shift, a, n, ctx);
  bn_lcm_consttime(r, a, n, ctx);
  int coprime = 0;
  bn_is_relatively_prime(&coprime, a, n, ctx);
  // e = 65537 against a secret even modulus, as for a private exponent.
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  // e occupies a single word, so only that word is marked.
  secret_bytes(e->d, sizeof(BN_ULONG));
  int no_inverse = 0;
  bn_mod_inverse_consttime(r, &no_inverse, e, n, ctx);
  BN_free(e);
  BN_free(r);
  BN_free(n);
  BN_free(a);
  BN_CTX_free(ctx);
}

// The blinded Miller-Rabin round on a secret prime candidate (2^255 - 19)
// and base, the base drawn from secret generator bytes.
void check_miller_rabin() {
  // Least significant word first: 2^64 - 19, two words of all ones, then 2^63 - 1, which together
  // make 2^255 - 19.
  const BN_ULONG p[4] = {~BN_ULONG{0} - 18, ~BN_ULONG{0}, ~BN_ULONG{0}, ~BN_ULONG{0} >> 1};
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* w = BN_new();
  bn_set_words(w, p, 4);
  // Built before anything is marked, so the setup sees a public modulus; N, RR and n0 become
  // secret only for the test itself.
  BN_MONT_CTX* mont = BN_MONT_CTX_new_for_modulus(w, ctx);
  secret_bytes(mont->N.d, sizeof p);
  secret_bytes(mont->RR.d, sizeof p);
  secret(mont->n0);
  qiz::lc::rand::ScriptedSource source;
  // Supplies 32 bytes, the size of one four-word number. Its top word 0x5a5a5a5a5a5a5a5a is below
  // the candidate's 0x7fffffffffffffff, so the value is smaller than the candidate.
  source.script.assign(sizeof p, 0x5a);
  secret_bytes(source.script.data(), source.script.size());
  qiz::lc::rand::set_thread_scripted_source(&source);
  BN_CTX_start(ctx);
  BN_MILLER_RABIN mr;
  // b belongs to the frame opened by BN_CTX_start and is valid until BN_CTX_end, so it must not be
  // passed to BN_free.
  BIGNUM* b = BN_CTX_get(ctx);
  if (bn_miller_rabin_init(&mr, mont, ctx)) {
    int is_uniform = 0;
    bn_rand_secret_range(b, &is_uniform, 2, mr.w1);
    int is_possibly_prime = 0;
    bn_miller_rabin_iteration(&mr, &is_possibly_prime, b, mont, ctx);
  }
  BN_CTX_end(ctx);
  // The thread holds a pointer to the local source, so it has to be withdrawn before this function
  // returns.
  qiz::lc::rand::set_thread_scripted_source(nullptr);
  BN_MONT_CTX_free(mont);
  BN_free(w);
  BN_CTX_free(ctx);
}

}  // namespace

void check_bn() {
  check_words();
  check_numbers();
  check_recoding();
  check_products_and_division();
  check_montgomery();
  check_montgomery_products();
  check_exponentiation();
  check_bytes();
  check_gcd_and_inverse();
  check_miller_rabin();
}

}  // namespace qiz_lc_constant_time
