// Compression and the byte encodings against FIPS 203's rounded divisions
// and bit-by-bit packing.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/encode.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/compress.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/fips203_oracle.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/paths.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/poly_values.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::random_bytes;
using mlkem_testing::coeffs_of;
using mlkem_testing::path_schedules;
using mlkem_testing::poly_of;
using qiz::lc::mlkem::Poly;
namespace mlkem = qiz::lc::mlkem;

struct Width {
  int d;
  std::uint16_t (*compress)(std::uint16_t);
  std::int16_t (*decompress)(std::uint16_t);
  void (*poly_compress)(std::uint8_t*, const Poly*);
  void (*poly_decompress)(Poly*, const std::uint8_t*);
};

// d = 1 has the message conversions instead of polynomial routines.
template <int D>
constexpr Width width() {
  if constexpr (D == 1) {
    return {D, mlkem::compress<D>, mlkem::decompress<D>, nullptr, nullptr};
  } else {
    return {D, mlkem::compress<D>, mlkem::decompress<D>, mlkem::mlkem_poly_compress<D>,
            mlkem::mlkem_poly_decompress<D>};
  }
}

const Width kWidths[] = {width<1>(), width<4>(), width<5>(), width<10>(), width<11>()};

fips203::Coeffs random_coeffs(std::mt19937_64& rng, int bound) {
  fips203::Coeffs c;
  for (auto& x : c) {
    x = static_cast<int>(rng() % static_cast<unsigned>(bound));
  }
  return c;
}

TEST(QizLcMlkemEncode, CompressionIsTheRoundedDivisionForEveryValue) {
  for (const Width& w : kWidths) {
    for (int x = 0; x < fips203::q; ++x) {
      ASSERT_EQ(w.compress(static_cast<std::uint16_t>(x)), fips203::compress(w.d, x)) << "d " << w.d << ", x " << x;
    }
    for (int y = 0; y < 1 << w.d; ++y) {
      ASSERT_EQ(w.decompress(static_cast<std::uint16_t>(y)), fips203::decompress(w.d, y)) << "d " << w.d << ", y " << y;
    }
  }
}

TEST(QizLcMlkemEncode, KnownCompressedValues) {
  EXPECT_EQ(mlkem::compress<4>(0), 0);
  EXPECT_EQ(mlkem::compress<4>(1664), 8);
  EXPECT_EQ(mlkem::compress<4>(3328), 0);
  EXPECT_EQ(mlkem::compress<1>(832), 0);
  EXPECT_EQ(mlkem::compress<1>(833), 1);
  EXPECT_EQ(mlkem::compress<1>(2496), 1);
  EXPECT_EQ(mlkem::compress<1>(2497), 0);
  EXPECT_EQ(mlkem::decompress<10>(1023), 3326);
  EXPECT_EQ(mlkem::decompress<11>(2047), 3327);
  EXPECT_EQ(mlkem::decompress<1>(1), 1665);
}

// Decompressed values compress back to themselves, so the bytes must
// survive the round trip unchanged.
TEST(QizLcMlkemEncode, CompressedEncodingsMatchTheBitPackingAndRoundTrip) {
  std::mt19937_64 rng(97);
  for (const Width& w : kWidths) {
    if (w.poly_compress == nullptr) {
      continue;
    }
    const fips203::Coeffs values = random_coeffs(rng, 1 << w.d);
    fips203::Coeffs decompressed;
    for (int i = 0; i < 256; ++i) {
      decompressed[i] = fips203::decompress(w.d, values[i]);
    }
    const Bytes expected = fips203::byte_encode(w.d, values);
    Poly p = poly_of(decompressed);
    Bytes bytes(32 * w.d);
    w.poly_compress(bytes.data(), &p);
    EXPECT_EQ(bytes, expected) << "d " << w.d;
    w.poly_decompress(&p, bytes.data());
    EXPECT_EQ(coeffs_of(p), decompressed) << "d " << w.d;
  }
}

// The vector encoder too, on random canonical polynomials and the extremes.
TEST(QizLcMlkemEncode, TwelveBitEncodingMatchesTheBitPackingAndRoundTrips) {
  std::mt19937_64 rng(101);
  fips203::Coeffs top;
  top.fill(fips203::q - 1);
  for (auto& path : path_schedules()) {
    for (const fips203::Coeffs& c : {random_coeffs(rng, fips203::q), random_coeffs(rng, fips203::q), top}) {
      const Poly p = poly_of(c);
      Bytes bytes(mlkem::kPolyBytes);
      path.call([&] { mlkem::mlkem_poly_tobytes(bytes.data(), &p); });
      EXPECT_EQ(bytes, fips203::byte_encode(12, c)) << path.name();
      Poly back;
      mlkem::mlkem_poly_frombytes(&back, bytes.data());
      EXPECT_EQ(coeffs_of(back), c) << path.name();
    }
  }
  const Poly pair = poly_of(fips203::Coeffs{0xABC, 0x123});
  Bytes bytes(mlkem::kPolyBytes);
  mlkem::mlkem_poly_tobytes(bytes.data(), &pair);
  EXPECT_EQ(bytes[0], 0xBC);
  EXPECT_EQ(bytes[1], 0x3A);
  EXPECT_EQ(bytes[2], 0x12);
}

TEST(QizLcMlkemEncode, TwelveBitDecodingKeepsValuesAboveQ) {
  const Bytes ones(mlkem::kPolyBytes, 0xFF);
  Poly p;
  mlkem::mlkem_poly_frombytes(&p, ones.data());
  EXPECT_EQ(p.coeffs[0], 4095);
  EXPECT_EQ(p.coeffs[1], 4095);
  EXPECT_EQ(p.coeffs[255], 4095);
}

TEST(QizLcMlkemEncode, MessagesRoundTrip) {
  std::mt19937_64 rng(103);
  const Bytes msg = random_bytes(rng, mlkem::kMessageBytes);
  Poly p;
  mlkem::mlkem_poly_frommsg(&p, msg.data());
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(p.coeffs[i], (msg[i / 8] >> (i % 8) & 1) != 0 ? 1665 : 0) << "coefficient " << i;
  }
  Bytes back(mlkem::kMessageBytes);
  mlkem::mlkem_poly_tomsg(back.data(), &p);
  EXPECT_EQ(back, msg);
}

}  // namespace
