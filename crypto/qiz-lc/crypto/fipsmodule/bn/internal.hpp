// The big-number layout and the word-level routines the rest of the library
// builds on. Word arrays are least significant word first; routines on raw
// arrays and those named _consttime run in time that depends only on widths.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qiz-lc/bn.h>
#include <qiz-lc/thread.h>

// The value is d[0 .. width), least significant word first; zero may have any
// width, and neg means nothing for zero.
struct bignum_st {
  BN_ULONG* d;
  int width;
  int dmax;
  int neg;
  int flags;
};

// RR = R^2 mod N at N's width, N trimmed, n0[0] = -N^(-1) mod 2^64 and
// n0[1] = 0. Other objects embed it by value.
struct bn_mont_ctx_st {
  BIGNUM RR;
  BIGNUM N;
  BN_ULONG n0[2];
};

struct bn_gencb_st {
  uint8_t type;
  void* arg;
  BN_GENCB_callback callback;
};

namespace qiz::lc::bn {

// The structure came from BN_new and BN_free releases it.
inline constexpr int BN_FLG_MALLOCED = 0x01;
// d belongs to someone else: never enlarged, moved or freed.
inline constexpr int BN_FLG_STATIC_DATA = 0x02;

inline constexpr int BN_MAX_WORDS = 0x7fffff;

inline constexpr std::uint8_t BN_GENCB_GENERIC = 1;
inline constexpr std::uint8_t BN_GENCB_OLD = 2;

// Storage (bn.cpp).

int bn_wexpand(BIGNUM* bn, std::size_t words);
int bn_expand(BIGNUM* bn, std::size_t bits);
// Sets the width to exactly words; dropped words must be zero.
int bn_resize_words(BIGNUM* bn, std::size_t words);
void bn_set_static_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num);
int bn_set_words(BIGNUM* bn, const BN_ULONG* words, std::size_t num);
// The value zero-padded into exactly num words.
int bn_copy_words(BN_ULONG* out, std::size_t num, const BIGNUM* bn);
int bn_minimal_width(const BIGNUM* bn);
void bn_set_minimal_width(BIGNUM* bn);

// A number of at least width words: bn itself, or a resized copy from the
// pool's current frame.
const BIGNUM* bn_resized_from_ctx(const BIGNUM* bn, std::size_t width, BN_CTX* ctx);

// Word loops (r may equal a or b; n may be 0). The carry or borrow out is 0 or 1.
BN_ULONG bn_add_words_nohw(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n);
BN_ULONG bn_sub_words_nohw(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n);
#if defined(__aarch64__)
BN_ULONG bn_add_words_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n);
BN_ULONG bn_sub_words_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n);
#endif

inline BN_ULONG bn_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n) {
#if defined(__aarch64__)
  return bn_add_words_armv8(r, a, b, n);
#else
  return bn_add_words_nohw(r, a, b, n);
#endif
}

inline BN_ULONG bn_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n) {
#if defined(__aarch64__)
  return bn_sub_words_armv8(r, a, b, n);
#else
  return bn_sub_words_nohw(r, a, b, n);
#endif
}

// Addition and subtraction (add.cpp).

// r = |a| + |b| at the wider width plus one word, never trimmed.
int bn_uadd_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
// r = |a| - |b| at a's width; fails when |a| < |b|.
int bn_usub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b);
// r = |a - b| for non-negative a and b, at the wider width.
int bn_abs_sub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
// Subtracts cl words, then runs on over dl more words of a (dl > 0) or of
// b (dl < 0). Returns the borrow.
BN_ULONG bn_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl);

// Comparisons (cmp.cpp).

int bn_cmp_words_consttime(const BN_ULONG* a, std::size_t a_len, const BN_ULONG* b,
                           std::size_t b_len);
int bn_less_than_words(const BN_ULONG* a, const BN_ULONG* b, std::size_t len);
// 1 when every word from index num up is zero.
int bn_fits_in_words(const BIGNUM* bn, std::size_t num);
int bn_is_bit_set_words(const BN_ULONG* a, std::size_t num, std::size_t bit);

// Shifts (shift.cpp).

// r = a >> shift over num words; the time depends on shift and num only.
void bn_rshift_words(BN_ULONG* r, const BN_ULONG* a, unsigned shift, std::size_t num);
void bn_rshift1_words(BN_ULONG* r, const BN_ULONG* a, std::size_t num);
// r = a >> n for a secret n, at a's width.
int bn_rshift_secret_shift(BIGNUM* r, const BIGNUM* a, unsigned n, BN_CTX* ctx);

// Constant-time modular building blocks; every array has the modulus's num
// words and the inputs are reduced (mod_words.cpp).

void bn_select_words(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b,
                     std::size_t num);
// r = (carry * 2^(64 num) + a) mod m for a value below 2m; returns the mask
// that chose a.
BN_ULONG bn_reduce_once(BN_ULONG* r, const BN_ULONG* a, BN_ULONG carry, const BN_ULONG* m,
                        std::size_t num);
BN_ULONG bn_reduce_once_in_place(BN_ULONG* r, BN_ULONG carry, const BN_ULONG* m, BN_ULONG* tmp,
                                 std::size_t num);
void bn_mod_add_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num);
void bn_mod_sub_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                      BN_ULONG* tmp, std::size_t num);
int bn_mod_add_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                         BN_CTX* ctx);
int bn_mod_sub_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m,
                         BN_CTX* ctx);
int bn_mod_lshift_consttime(BIGNUM* r, const BIGNUM* a, int n, const BIGNUM* m, BN_CTX* ctx);
int bn_mod_lshift1_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* m, BN_CTX* ctx);


// Multiplication and squaring (mul_words.cpp, mul_recursive.cpp, mul.cpp).
// Products of na- and nb-word operands have na + nb words.

// Below this many words the recursive routines use schoolbook products.
inline constexpr int BN_MUL_RECURSIVE_SIZE_NORMAL = 16;

// r = a * w and r += a * w over n words; the carry word is returned.
BN_ULONG bn_mul_words(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG w);
BN_ULONG bn_mul_add_words(BN_ULONG* r, const BN_ULONG* a, std::size_t n, BN_ULONG w);
// r[2i], r[2i+1] = a[i]^2.
void bn_sqr_words(BN_ULONG* r, const BN_ULONG* a, std::size_t n);
void bn_mul_comba8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b);
void bn_sqr_comba8(BN_ULONG* r, const BN_ULONG* a);
void bn_sqr_comba4(BN_ULONG* r, const BN_ULONG* a);
void bn_mul_comba12(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b);
void bn_sqr_comba12(BN_ULONG* r, const BN_ULONG* a);
void bn_mul_normal(BN_ULONG* r, const BN_ULONG* a, int na, const BN_ULONG* b, int nb);
// tmp holds 2n words.
void bn_sqr_normal(BN_ULONG* r, const BN_ULONG* a, int n, BN_ULONG* tmp);
// Fixed sizes for the small-width Montgomery code; wrong sizes abort.
void bn_mul_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a,
                  const BN_ULONG* b, std::size_t num_b);
void bn_sqr_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a);
// Karatsuba: a has n2 + dna words, b n2 + dnb, with -8 <= dna, dnb <= 0;
// r gets 2 n2 words and t needs 4 n2.
void bn_mul_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n2, int dna, int dnb,
                      BN_ULONG* t);
// a has n + tna words, b n + tnb, 0 <= tna, tnb < n, |tna - tnb| <= 1;
// r gets 4 n words and t needs 8 n.
void bn_mul_part_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n, int tna,
                           int tnb, BN_ULONG* t);
// r gets 2 n2 words and t needs 4 n2.
void bn_sqr_recursive(BN_ULONG* r, const BN_ULONG* a, int n2, BN_ULONG* t);

// The product of non-negative numbers at width na + nb, untrimmed.
int bn_mul_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
// a^2 at width 2 na, untrimmed and non-negative.
int bn_sqr_consttime(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx);

// Which routine the last product or square on this thread used, so tests can
// see the dispatch as well as the value.
enum class MulPath {
  kNone,
  kComba,
  kNormal,
  kRecursive,
  kPartRecursive,
  kSqrComba4,
  kSqrComba8,
  kSqrNormalOnStack,
  kSqrNormalScratch,
  kSqrRecursive,
};
struct MulPathTaken {
  MulPath path = MulPath::kNone;
  int j = 0;  // the split of the recursive paths
};
MulPathTaken bn_last_mul_path();

// Division (div.cpp, div_extra.cpp).

// Binary long division of non-negative numbers; the quotient has the
// numerator's width and the remainder the divisor's. divisor_min_bits is a
// public lower bound on the divisor's bit length.
int bn_div_consttime(BIGNUM* quotient, BIGNUM* remainder, const BIGNUM* numerator,
                     const BIGNUM* divisor, unsigned divisor_min_bits, BN_CTX* ctx);
// bn mod d for a 16-bit d; 0 when d <= 1. Only bn's width is revealed.
std::uint16_t bn_mod_u16_consttime(const BIGNUM* bn, std::uint16_t d);

// Montgomery constants (montgomery_inv.cpp).

// -n^(-1) mod 2^64 for an odd n, without branches or divisions on n.
std::uint64_t bn_neg_inv_mod_r_u64(std::uint64_t n);
// The word constant n0 of an odd, positive modulus.
std::uint64_t bn_mont_n0(const BIGNUM* n);

// Montgomery contexts and the reduction (montgomery.cpp).

inline constexpr std::size_t BN_MONTGOMERY_MAX_WORDS = 1024;

// For contexts embedded in other objects.
void bn_mont_ctx_init(BN_MONT_CTX* mont);
void bn_mont_ctx_cleanup(BN_MONT_CTX* mont);
// N and n0 only; RR is left to the caller.
int bn_mont_ctx_set_N_and_n0(BN_MONT_CTX* mont, const BIGNUM* mod);
// r (num_r = N's width words) = a R^(-1) mod N for a (num_a = twice that,
// destroyed) below N R, in constant time.
int bn_from_montgomery_in_place(BN_ULONG* r, std::size_t num_r, BN_ULONG* a, std::size_t num_a,
                                const BN_MONT_CTX* mont);
// The same on a number; t is destroyed and r gets N's width.
int BN_from_montgomery_word(BIGNUM* r, BIGNUM* t, const BN_MONT_CTX* mont);
// R mod N at N's width.
int bn_one_to_montgomery(BIGNUM* r, const BN_MONT_CTX* mont, BN_CTX* ctx);
// Builds *pmont from mod once, under lock, for contexts shared by threads.
int BN_MONT_CTX_set_locked(BN_MONT_CTX** pmont, CRYPTO_MUTEX* lock, const BIGNUM* mod,
                           BN_CTX* ctx);
// RR from N's length alone, for secret moduli; N and n0 must be set.
int bn_mont_ctx_set_RR_consttime(BN_MONT_CTX* mont, BN_CTX* ctx);
// 1 when bn is non-negative and fits in N's width.
int bn_less_than_montgomery_R(const BIGNUM* bn, const BN_MONT_CTX* mont);

// r = a b 2^(-64 num) mod np for a, b < np of num words (1 to 1024) and
// n0[0] = -np^(-1) mod 2^64, in constant time; r may be a or b. The portable
// word-by-word path (mont_mul_words.cpp).
void bn_mul_mont_word_by_word(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                              const BN_ULONG* np, const BN_ULONG* n0, std::size_t num);

// The other shapes of the portable product (mont_mul_words.cpp, with the
// reduction's rows and the path record): 4 words
// of b per step (num a multiple of 4), and a square (num a multiple of 8).
void bn_mul_mont_four_way(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                          const BN_ULONG* n0, std::size_t num);
void bn_sqr_mont_8n(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, const BN_ULONG* n0,
                    std::size_t num);
// The shape the width asks for: the square when num is a multiple of 8 and
// a is b, 4 words per step for multiples of 4, else word by word. Returns 1.
int bn_mul_mont_nohw(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                     const BN_ULONG* n0, std::size_t num);
#if defined(__aarch64__)
// The same shapes with flag carry chains and a conditional-select finish
// (mont_mul_armv8.cpp). There is no capability bit for them.
void bn_mul_mont_word_by_word_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                    const BN_ULONG* np, const BN_ULONG* n0, std::size_t num);
void bn_mul_mont_four_way_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                const BN_ULONG* np, const BN_ULONG* n0, std::size_t num);
void bn_sqr_mont_8n_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, const BN_ULONG* n0,
                          std::size_t num);
int bn_mul_mont_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                      const BN_ULONG* n0, std::size_t num);
#endif
inline int bn_mul_mont(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                       const BN_ULONG* n0, std::size_t num) {
#if defined(__aarch64__)
  return bn_mul_mont_armv8(r, a, b, np, n0, num);
#else
  return bn_mul_mont_nohw(r, a, b, np, n0, num);
#endif
}

// Which Montgomery product the last one on this thread used, so tests can
// see the dispatch as well as the value.
enum class MontPath { kNone, kKernel, kSquare8, kFourWay, kWordByWord, kPortable };
void bn_mont_record_path(MontPath path);
MontPath bn_last_mont_path();

// The fixed-size Montgomery product (mont_kernel.cpp): r = a b 2^(-64 num)
// mod n for a, b < n of exactly num words, num a multiple of 8 up to 1024 and
// n0 = -n^(-1) mod 2^64; a square when a and b are the same array. The inner
// form takes the 2 num product words and the scratch from the caller and
// leaves both zero.
inline constexpr std::size_t kMontKernelScratchWords = 96;
void bn_mul_mont_karatsuba(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* n,
                           BN_ULONG n0, std::size_t num);
void bn_mul_mont_karatsuba_inner(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                 const BN_ULONG* n, BN_ULONG n0, std::size_t num, BN_ULONG* z,
                                 BN_ULONG* t);

// z (2 num words) = a b, or a^2 when a is b: Karatsuba at 16, 24 and 32 words
// with t of bn_mont_full_product_scratch words, column-wise otherwise.
std::size_t bn_mont_full_product_scratch(std::size_t num, bool square);
void bn_mont_full_product(BN_ULONG* z, const BN_ULONG* a, const BN_ULONG* b, std::size_t num,
                          BN_ULONG* t);

// Subtractive Karatsuba kernels (karatsuba_words.cpp): z gets twice the
// operands' words; t holds 32, 24, 48, 36, 96 and 72 words respectively.
// Their base products of 8 words (16-word z) run on Advanced SIMD when the
// capability word has it (mul_8x8_armv8.cpp), column-wise otherwise, with
// equal results; those of 12 words are column-wise.
void bn_mul_8x8_words(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y);
void bn_sqr_8_words(BN_ULONG* z, const BN_ULONG* x);
#if defined(__aarch64__)
void bn_mul_8x8_words_neon(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y);
void bn_sqr_8_words_neon(BN_ULONG* z, const BN_ULONG* x);
#endif
void bn_karatsuba_mul_16(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG* t);
void bn_karatsuba_sqr_16(BN_ULONG* z, const BN_ULONG* x, BN_ULONG* t);
void bn_karatsuba_mul_24(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG* t);
void bn_karatsuba_sqr_24(BN_ULONG* z, const BN_ULONG* x, BN_ULONG* t);
void bn_karatsuba_mul_32(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG* t);
void bn_karatsuba_sqr_32(BN_ULONG* z, const BN_ULONG* x, BN_ULONG* t);

// Montgomery forms of 1 to BN_SMALL_MAX_WORDS words, num being N's width; a
// wrong size aborts (montgomery_small.cpp).
inline constexpr std::size_t BN_SMALL_MAX_WORDS = 9;
void bn_mod_mul_montgomery_small(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                 std::size_t num, const BN_MONT_CTX* mont);
// The word-level product behind it for 2 to BN_SMALL_MAX_WORDS words
// (mont_mul_small_words.cpp): np of exactly num words, a, b < np, n0 =
// -np^(-1) mod 2^64; a square when a and b are the same array; r may be a
// or b.
void bn_mul_mont_small_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                             const BN_ULONG* np, BN_ULONG n0, std::size_t num);
void bn_to_montgomery_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                            const BN_MONT_CTX* mont);
// num_a is at most 2 num_r.
void bn_from_montgomery_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a,
                              std::size_t num_a, const BN_MONT_CTX* mont);

// Exponentiation (exponentiation.cpp, exponentiation_small.cpp).

// out (width words) = the row idx of rows consecutive rows, every row read
// in full and selected by mask (gather.cpp). With Advanced SIMD: in vector
// registers at 32 and 16 words, 8 words at a time at other multiples of 8,
// else one word at a time (gather_armv8.cpp).
void bn_gather_row(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, std::size_t width,
                   BN_ULONG idx);
void bn_gather_row_nohw(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, std::size_t width,
                        BN_ULONG idx);
#if defined(__aarch64__)
void bn_gather_row_32(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, BN_ULONG idx);
void bn_gather_row_16(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, BN_ULONG idx);
void bn_gather_row_words(BN_ULONG* out, const BN_ULONG* table, std::size_t rows,
                         std::size_t width, BN_ULONG idx);
void bn_gather_row_8n(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, std::size_t width,
                      BN_ULONG idx);
#endif
// The fixed window of the constant-time exponentiation: windows end where
// the exponent bits left below them are a multiple of it.
inline constexpr std::size_t kConsttimeExpWindow = 5;
// Sees the constant-time exponentiation's accumulator (Montgomery form) once
// per exponent bit, from the top down: at the end of each window, where it
// is a^(p >> bits_left), and after each squaring inside one, where it is
// that only when the window's bits above bits_left are zero. bits_left is
// public; false fails the exponentiation.
class ExpStepObserver {
 public:
  virtual bool after_bit(const BIGNUM* acc, std::size_t bits_left) = 0;

 protected:
  ~ExpStepObserver() = default;
};
// BN_mod_exp_mont_consttime, showing its steps to observer.
int bn_mod_exp_mont_consttime_observed(BIGNUM* rr, const BIGNUM* a, const BIGNUM* p,
                                       const BIGNUM* m, BN_CTX* ctx, const BN_MONT_CTX* mont,
                                       ExpStepObserver* observer);
// Both always run; 1 only when both succeed.
int BN_mod_exp_mont_consttime_x2(BIGNUM* rr1, const BIGNUM* a1, const BIGNUM* p1,
                                 const BIGNUM* m1, const BN_MONT_CTX* mont1, BIGNUM* rr2,
                                 const BIGNUM* a2, const BIGNUM* p2, const BIGNUM* m2,
                                 const BN_MONT_CTX* mont2, BN_CTX* ctx);
// a^(p - 2) mod p for a prime p: public a and p, then secret a.
int bn_mod_inverse_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                         const BN_MONT_CTX* mont_p);
int bn_mod_inverse_secret_prime(BIGNUM* out, const BIGNUM* a, const BIGNUM* p, BN_CTX* ctx,
                                const BN_MONT_CTX* mont_p);
// r = a^p in Montgomery form for a public p of num_p words; R mod N for p = 0.
void bn_mod_exp_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num, const BN_ULONG* p,
                           std::size_t num_p, const BN_MONT_CTX* mont);
// a^(N - 2) in Montgomery form for a prime N: the inverse, and 0 for 0.
void bn_mod_inverse0_prime_mont_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                                      const BN_MONT_CTX* mont);

// Fixed-size Montgomery product helpers (mont_kernel_words.cpp; the
// reduction in mont_mul_words.cpp).

// With w = -m^(-1) mod 2^64: the quotient q < 2^(64 k) with z + q m = 0 mod
// 2^(64 k) into z's low k words, (z + q m) / 2^(64 k) into its high k words,
// and the carry out of the top returned.
BN_ULONG bn_mont_reduce_words(std::size_t k, BN_ULONG* z, const BN_ULONG* m, BN_ULONG w);
// z (k words) = x y, or x^2, truncated to k words; z is neither operand.
void bn_mul_generic_words(std::size_t k, BN_ULONG* z, std::size_t m, const BN_ULONG* x,
                          std::size_t n, const BN_ULONG* y);
void bn_sqr_generic_words(std::size_t k, BN_ULONG* z, std::size_t n, const BN_ULONG* x);
// 1 when the m-word x is at least the n-word y; either may be longer.
int bn_ge_words(std::size_t m, const BN_ULONG* x, std::size_t n, const BN_ULONG* y);
// z = x - y over k words when p is non-zero, else z = x; returns the borrow.
BN_ULONG bn_cond_sub_words(std::size_t k, BN_ULONG* z, const BN_ULONG* x, BN_ULONG p,
                           const BN_ULONG* y);

// GCD and inverses in constant time (gcd_extra.cpp): widths, not values,
// set the running time. Inputs are non-negative.

// r * 2^out_shift = gcd(x, y) with r odd, or r = 0 when both are zero.
int bn_gcd_consttime(BIGNUM* r, unsigned* out_shift, const BIGNUM* x, const BIGNUM* y,
                     BN_CTX* ctx);
// *out = 1 when gcd(x, y) = 1, else 0; returns 0 only on failure.
int bn_is_relatively_prime(int* out, const BIGNUM* x, const BIGNUM* y, BN_CTX* ctx);
int bn_lcm_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);
// r = a^(-1) mod n for 0 <= a < n, n even allowed when a is odd. Whether an
// inverse exists is public: *out_no_inverse says so on failure.
int bn_mod_inverse_consttime(BIGNUM* r, int* out_no_inverse, const BIGNUM* a, const BIGNUM* n,
                             BN_CTX* ctx);
// 1 when 0 <= a < m; only the answer is revealed.
int bn_is_reduced_declassified(const BIGNUM* a, const BIGNUM* m);

// The Jacobi symbol (a / b) for odd, positive b: -1, 0 or 1, and -2 on
// failure (jacobi.cpp).
int bn_jacobi(const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx);

// Random words in ranges (random.cpp). The bounds are public.

// A uniform value in [min_inclusive, max_exclusive) in len words, drawn
// with additional data; only the number of draws (at most 99) is revealed.
int bn_rand_range_words(BN_ULONG* out, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                        std::size_t len, const std::uint8_t additional_data[32]);
// 1 when min_inclusive <= a < max_exclusive, without branches on a.
int bn_in_range_words(const BN_ULONG* a, BN_ULONG min_inclusive, const BN_ULONG* max_exclusive,
                      std::size_t len);
// One draw in [min_inclusive, max_exclusive), whatever it gives, so the time
// reveals nothing; *out_is_uniform is 0 when an out-of-range draw had to be
// folded into the range.
int bn_rand_secret_range(BIGNUM* r, int* out_is_uniform, BN_ULONG min_inclusive,
                         const BIGNUM* max_exclusive);

// Primality (small_primes.cpp, prime.cpp, prime_generate.cpp).

// Miller-Rabin rounds for a candidate of this many bits.
int bn_primality_checks_for_size(unsigned bits);
// How many entries of the small-prime table trial division of a number of
// this width uses (entry 0, the prime 2, is skipped).
std::size_t bn_trial_division_primes(std::size_t width);
std::uint16_t bn_small_prime(std::size_t index);
// 1 when one of those primes divides bn, which *out_prime then names.
int bn_trial_division(std::uint16_t* out_prime, const BIGNUM* bn);
// 1 when a small prime other than bn itself divides the odd bn.
int bn_odd_number_is_obviously_composite(const BIGNUM* bn);

// The values every Miller-Rabin round of one candidate w shares; the numbers
// come from the caller's pool frame.
struct BN_MILLER_RABIN {
  BIGNUM* w1;        // w - 1
  BIGNUM* exponent;  // (w - 1) >> (a mod kConsttimeExpWindow), at w's width
  BIGNUM* one_mont;  // 1 in Montgomery form
  BIGNUM* w1_mont;   // w - 1 in Montgomery form
  int a;             // w - 1 = m 2^a with m odd
};
int bn_miller_rabin_init(BN_MILLER_RABIN* mr, const BN_MONT_CTX* mont, BN_CTX* ctx);
// One round with base b in constant time; *out_is_possibly_prime is public.
int bn_miller_rabin_iteration(const BN_MILLER_RABIN* mr, int* out_is_possibly_prime,
                              const BIGNUM* b, const BN_MONT_CTX* mont, BN_CTX* ctx);

// Bytes (bytes.cpp). Callers size the buffers: too few words for the input,
// or a non-zero byte beyond the output, aborts.

void bn_big_endian_to_words(BN_ULONG* out, std::size_t out_len, const std::uint8_t* in,
                            std::size_t in_len);
void bn_words_to_big_endian(std::uint8_t* out, std::size_t out_len, const BN_ULONG* in,
                            std::size_t in_len);
// A debugging guard: aborts unless every byte from num up is zero.
void bn_assert_fits_in_bytes(const BIGNUM* bn, std::size_t num);

// Scalar recoding (rwnaf.cpp): (scalar_bits + 4) / 5 digits, least significant
// first, of scalar | 1 = sum of out[i] * 32^i. All but the last are odd and in
// [-31, 31]; the last is non-negative. scalar_bits must be at least 1.
void ec_scalar_rwnaf_recode(std::int16_t* out, const BN_ULONG* scalar, std::size_t scalar_bits);

}  // namespace qiz::lc::bn
