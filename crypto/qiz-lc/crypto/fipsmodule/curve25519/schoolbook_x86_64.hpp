// The schoolbook kernel's products on x86-64, product and first fold in one
// pass of plain mul/add/adc (the base instruction set, so no capability
// test): the compiler's code for the portable form keeps spilling carries.
// Same values as low + 38 high of the portable kernel's full product, the
// fold by 19 of the bits from 255 on being left to the caller.
#pragma once

#if defined(__x86_64__)

#include <cstdint>

namespace qiz::lc::curve25519 {

// low + 38 high of a 512-bit product: four words and the word above them
// (below 2^6).
struct FoldedBy38 {
  std::uint64_t v[4];
  std::uint64_t top;
};

// The operands are read as memory operands, word by word, which leaves the
// registers to the ten words the product needs even in unoptimised builds.
[[gnu::always_inline]] inline FoldedBy38 mul_folded_by_38_x86_64(const std::uint64_t a[4], const std::uint64_t b[4]) {
  std::uint64_t r0, r1, r2, r3, r4, r5, r6, r7;
  __asm__(
      // Row 0: a b0 into r0..r4.
      "movq %[a0], %%rax\n\t"
      "mulq %[b0]\n\t"
      "movq %%rax, %[r0]\n\t"
      "movq %%rdx, %[r1]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %[b0]\n\t"
      "addq %%rax, %[r1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r2]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %[b0]\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r3]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %[b0]\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      // Row 1: a b1 added into r1..r5; r5, not yet written, carries.
      "movq %[a0], %%rax\n\t"
      "mulq %[b1]\n\t"
      "addq %%rax, %[r1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r5]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %[b1]\n\t"
      "addq %[r5], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r5]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %[b1]\n\t"
      "addq %[r5], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r5]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %[b1]\n\t"
      "addq %[r5], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r5]\n\t"
      // Row 2: a b2 added into r2..r6; r6, not yet written, carries.
      "movq %[a0], %%rax\n\t"
      "mulq %[b2]\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r6]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %[b2]\n\t"
      "addq %[r6], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r6]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %[b2]\n\t"
      "addq %[r6], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r6]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %[b2]\n\t"
      "addq %[r6], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r6]\n\t"
      // Row 3: a b3 added into r3..r7; r7, not yet written, carries.
      "movq %[a0], %%rax\n\t"
      "mulq %[b3]\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r7]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %[b3]\n\t"
      "addq %[r7], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r7]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %[b3]\n\t"
      "addq %[r7], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r7]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %[b3]\n\t"
      "addq %[r7], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r6]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r7]\n\t"
      // 38 r4..r7 into r0..r3; r4, once read, carries, and ends as the word above.
      "movl $38, %%eax\n\t"
      "mulq %[r4]\n\t"
      "addq %%rax, %[r0]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movl $38, %%eax\n\t"
      "mulq %[r5]\n\t"
      "addq %[r4], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movl $38, %%eax\n\t"
      "mulq %[r6]\n\t"
      "addq %[r4], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movl $38, %%eax\n\t"
      "mulq %[r7]\n\t"
      "addq %[r4], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5), [r6] "=&r"(r6),
        [r7] "=&r"(r7)
      : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3]), [b0] "m"(b[0]), [b1] "m"(b[1]), [b2] "m"(b[2]),
        [b3] "m"(b[3])
      : "rax", "rdx", "cc");
  return {{r0, r1, r2, r3}, r4};
}

[[gnu::always_inline]] inline FoldedBy38 sqr_folded_by_38_x86_64(const std::uint64_t a[4]) {
  std::uint64_t r0, r1, r2, r3, r4, r5, r6, r7, c;
  __asm__(
      // The six cross products a_i a_j (i < j) into r1..r6; r5, not yet written, carries.
      "movq %[a1], %%rax\n\t"
      "mulq %[a0]\n\t"
      "movq %%rax, %[r1]\n\t"
      "movq %%rdx, %[r2]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %[a0]\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r3]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %[a0]\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %[a1]\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r5]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %[a1]\n\t"
      "addq %[r5], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r5]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %[a2]\n\t"
      "addq %%rax, %[r5]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r6]\n\t"
      // Doubled into r1..r7.
      "xorl %k[r7], %k[r7]\n\t"
      "addq %[r1], %[r1]\n\t"
      "adcq %[r2], %[r2]\n\t"
      "adcq %[r3], %[r3]\n\t"
      "adcq %[r4], %[r4]\n\t"
      "adcq %[r5], %[r5]\n\t"
      "adcq %[r6], %[r6]\n\t"
      "adcq $0, %[r7]\n\t"
      // The squares a_i^2 added at words 2i and 2i + 1, the high word of each
      // carried into the next square's place by c.
      "movq %[a0], %%rax\n\t"
      "mulq %%rax\n\t"
      "movq %%rax, %[r0]\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq %[a1], %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[c], %[r1]\n\t"
      "adcq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq %[a2], %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[c], %[r3]\n\t"
      "adcq %%rax, %[r4]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq %[a3], %%rax\n\t"
      "mulq %%rax\n\t"
      "addq %[c], %[r5]\n\t"
      "adcq %%rax, %[r6]\n\t"
      "adcq %%rdx, %[r7]\n\t"
      // 38 r4..r7 into r0..r3; r4, once read, carries, and ends as the word above.
      "movl $38, %%eax\n\t"
      "mulq %[r4]\n\t"
      "addq %%rax, %[r0]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movl $38, %%eax\n\t"
      "mulq %[r5]\n\t"
      "addq %[r4], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movl $38, %%eax\n\t"
      "mulq %[r6]\n\t"
      "addq %[r4], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      "movl $38, %%eax\n\t"
      "mulq %[r7]\n\t"
      "addq %[r4], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[r3]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[r4]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5), [r6] "=&r"(r6),
        [r7] "=&r"(r7), [c] "=&r"(c)
      : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3])
      : "rax", "rdx", "cc");
  return {{r0, r1, r2, r3}, r4};
}

}  // namespace qiz::lc::curve25519

#endif  // defined(__x86_64__)
