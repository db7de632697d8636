// ML-KEM sampling: matrix entries by rejection from SHAKE128 (FIPS 203
// SampleNTT), four streams at a time, and noise from SHAKE256 by the
// centred binomial distribution (SamplePolyCBD). None can fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

namespace qiz::lc::mlkem {

inline constexpr std::size_t kSeedSlotBytes = 64;
inline constexpr std::size_t kSampleBufferBytes = 3 * 168;

// Row m lists, for every set bit j of m in increasing order, the byte
// indices 2j and 2j + 1; the rest of the row is 0xFF.
inline constexpr std::array<std::array<std::uint8_t, 16>, 256> MLKEM_REJ_TABLE = [] {
  std::array<std::array<std::uint8_t, 16>, 256> table{};
  for (int m = 0; m < 256; ++m) {
    table[m].fill(0xFF);
    int at = 0;
    for (int j = 0; j < 8; ++j) {
      if ((m >> j & 1) != 0) {
        table[m][at++] = static_cast<std::uint8_t>(2 * j);
        table[m][at++] = static_cast<std::uint8_t>(2 * j + 1);
      }
    }
  }
  return table;
}();

// SampleNTT's acceptance rule over whole 3-byte groups of buf, appending
// after the first `count` coefficients; returns the new count (at most 256).
unsigned mlkem_rej_uniform_portable(Poly* out, unsigned count, const std::uint8_t* buf, std::size_t len);
// From coefficient 0 over a 504-byte buffer; returns the count.
unsigned mlkem_rej_uniform(Poly* out, const std::uint8_t buf[kSampleBufferBytes]);
#if defined(__aarch64__)
// The same rule from coefficient 0, overwriting all 256 coefficients
// (zeros past the count); -1 would mean it declined.
int mlkem_rej_uniform_vector(Poly* out, const std::uint8_t* buf, std::size_t len,
                             const std::array<std::array<std::uint8_t, 16>, 256>& table);
#endif

// Four matrix entries from four 34-byte inputs ρ ‖ b32 ‖ b33, each at the
// start of a 64-byte slot.
void mlkem_sample_ntt_x4(Poly* p0, Poly* p1, Poly* p2, Poly* p3, const std::uint8_t seeds[4][kSeedSlotBytes]);
// The ML-KEM-768 matrix, row-major; entry (i, j) uses index bytes (j, i), or
// (i, j) when transposed.
void mlkem768_sample_matrix(Poly a[9], const std::uint8_t rho[32], bool transposed);

// Each output is out_len bytes of SHAKE256 of its in_len-byte input.
int mlkem_prf_x4(std::uint8_t* out0, std::uint8_t* out1, std::uint8_t* out2, std::uint8_t* out3,
                 const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* in3,
                 std::size_t in_len, std::size_t out_len);
// SamplePolyCBD_2(PRF(σ, Nk)) into each pk; p3 may be null.
void mlkem_sample_cbd2_x4(Poly* p0, Poly* p1, Poly* p2, Poly* p3, const std::uint8_t sigma[32], std::uint8_t n0,
                          std::uint8_t n1, std::uint8_t n2, std::uint8_t n3);
void mlkem_poly_cbd2(Poly* r, const std::uint8_t buf[128]);
void mlkem_poly_cbd3(Poly* r, const std::uint8_t buf[192]);

}  // namespace qiz::lc::mlkem
