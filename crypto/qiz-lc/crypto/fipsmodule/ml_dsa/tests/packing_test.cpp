// Every encoding against FIPS 204's BitPack and BitUnpack, round trips over
// the full range, and decoders that read exactly their encoding.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/packing.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/poly_values.hpp"
#include "crypto/testing/random.hpp"

namespace {

using namespace mldsa_test;
namespace mldsa = qiz::lc::mldsa;
namespace ref = mldsa_reference;
using kelvo::crypto::testing::random_bytes;

// Coefficients in [low, high] go to fields of offset - c (BitPack with
// a = -low, b = offset) or, with offset 0, of c itself (SimpleBitPack).
struct Encoding {
  const char* name;
  std::size_t bytes;
  std::int32_t low;
  std::int32_t high;
  std::int32_t offset;
  void (*pack)(std::uint8_t*, const Poly&);
  void (*unpack)(Poly&, const std::uint8_t*);  // null: no decoder
};

void pack_t1(std::uint8_t* out, const Poly& p) { mldsa::pack_t1(out, p); }
void unpack_t1(Poly& p, const std::uint8_t* in) { mldsa::unpack_t1(p, in); }
void pack_t0(std::uint8_t* out, const Poly& p) { mldsa::pack_t0(out, p); }
void unpack_t0(Poly& p, const std::uint8_t* in) { mldsa::unpack_t0(p, in); }

constexpr std::int32_t kG1Low = mldsa::kGamma1Low;
constexpr std::int32_t kG1High = mldsa::kGamma1High;

const Encoding kEncodings[] = {
    {"t1", 320, 0, 1023, 0, pack_t1, unpack_t1},
    {"t0", 416, -(1 << 12) + 1, 1 << 12, 1 << 12, pack_t0, unpack_t0},
    {"eta 2", 96, -2, 2, 2, mldsa::pack_eta<2>, mldsa::unpack_eta<2>},
    {"eta 4", 128, -4, 4, 4, mldsa::pack_eta<4>, mldsa::unpack_eta<4>},
    {"z 2^17", 576, -kG1Low + 1, kG1Low, kG1Low, mldsa::pack_z<kG1Low>, mldsa::unpack_z<kG1Low>},
    {"z 2^19", 640, -kG1High + 1, kG1High, kG1High, mldsa::pack_z<kG1High>, mldsa::unpack_z<kG1High>},
    {"w1 95232", 192, 0, 43, 0, mldsa::pack_w1<mldsa::kGamma2Low>, nullptr},
    {"w1 261888", 128, 0, 15, 0, mldsa::pack_w1<mldsa::kGamma2High>, nullptr},
};

ref::Bytes reference_pack(const Encoding& e, const Poly& p) {
  return e.offset == 0 ? ref::simple_bit_pack(values_of(p), e.high) : ref::bit_pack(values_of(p), -e.low, e.offset);
}

Coefficients reference_unpack(const Encoding& e, const ref::Bytes& bytes) {
  if (e.offset != 0) {
    return ref::bit_unpack(bytes, -e.low, e.offset);
  }
  Coefficients c = ref::bit_unpack(bytes, e.high, 0);
  for (std::int64_t& v : c) {
    v = -v;
  }
  return c;
}

TEST(QizLcMldsaPack, EncodingsMatchFips204AndRoundTrip) {
  std::mt19937_64 rng(11);
  for (const Encoding& e : kEncodings) {
    for (int round = 0; round < 4; ++round) {
      Poly p = random_poly(rng, e.low, e.high);
      p.coeffs[round] = e.low;
      p.coeffs[kN - 1 - round] = e.high;
      ref::Bytes packed(e.bytes);
      e.pack(packed.data(), p);
      ASSERT_EQ(packed, reference_pack(e, p)) << e.name;
      if (e.unpack != nullptr) {
        Poly back;
        e.unpack(back, packed.data());
        EXPECT_EQ(values_of(back), values_of(p)) << e.name;
      }
    }
  }
}

// Decoders see attacker bytes: any bytes give FIPS 204's values.
TEST(QizLcMldsaPack, DecodingAnyBytesMatchesFips204) {
  std::mt19937_64 rng(12);
  for (const Encoding& e : kEncodings) {
    if (e.unpack == nullptr) {
      continue;
    }
    for (const int fill : {-1, 0x00, 0xff}) {
      ref::Bytes bytes = fill < 0 ? random_bytes(rng, e.bytes) : ref::Bytes(e.bytes, static_cast<std::uint8_t>(fill));
      Poly p;
      e.unpack(p, bytes.data());
      EXPECT_EQ(values_of(p), reference_unpack(e, bytes)) << e.name << ", fill " << fill;
    }
  }
}

// Encodings that end where readable memory ends.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    base_ = static_cast<std::uint8_t*>(mapping);
    EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
  }
  ~GuardedBuffer() { munmap(base_, 2 * page_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // The last len readable bytes.
  std::uint8_t* tail(std::size_t len) { return base_ + page_ - len; }

 private:
  std::size_t page_ = 0;
  std::uint8_t* base_ = nullptr;
};

TEST(QizLcMldsaPack, DecodersReadNoByteBeyondTheEncoding) {
  std::mt19937_64 rng(13);
  GuardedBuffer guarded;
  for (const Encoding& e : kEncodings) {
    if (e.unpack == nullptr) {
      continue;
    }
    const ref::Bytes bytes = random_bytes(rng, e.bytes);
    std::uint8_t* in = guarded.tail(e.bytes);
    std::copy(bytes.begin(), bytes.end(), in);
    Poly p;
    e.unpack(p, in);
    EXPECT_EQ(values_of(p), reference_unpack(e, bytes)) << e.name;
  }
}

}  // namespace
