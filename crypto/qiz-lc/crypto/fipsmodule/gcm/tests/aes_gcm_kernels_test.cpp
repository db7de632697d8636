// The fused AES-GCM kernels against their definition (the AES back end's
// counter mode, then the PMULL trio's ghash), and the engine's three bulk
// paths (EOR3 kernels, generic kernels, no kernel) against each other.
// Only AArch64 with the AES and PMULL instructions has kernels.
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/gcm_helpers.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::Keyed;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedArmcap;
using kelvo::crypto::testing::seal_in_pieces;
using kelvo::crypto::testing::Sealed;
namespace cpucap = qiz::lc::cpucap;

// Each direct kernel test starts from an input, a hash value and a counter block, runs a kernel on
// them, and checks all three results, because a kernel advances the hash and the counter as well
// as writing the output. The comparison of whole seal operations works one level higher: it
// changes the capability word and expects identical results from the same key, nonce and message.
// Tests skip themselves when the CPU bits they need are absent. Generators have constant seeds, so
// a failing case comes back on the next run.
constexpr std::size_t kLengths[] = {16, 48, 64, 80, 128, 240, 255, 256, 257, 271, 272, 384, 1024, 16400};

// Comparing with the whole mask demands both bits; a plain nonzero test would accept AES without
// PMULL.
bool has_kernels() {
  constexpr std::uint32_t kNeeded = cpucap::kAes | cpucap::kPmull;
  return (OPENSSL_armcap & kNeeded) == kNeeded;
}

TEST(QizLcAesGcmKernels, BulkPathsAgree) {
  if (!has_kernels()) {
    GTEST_SKIP() << "no AES and PMULL instructions in this run";
  }
  const std::uint32_t detected = OPENSSL_armcap;
  struct Path {
    const char* name;
    std::uint32_t word;
  };
  // Both words are derived from the detected one by clearing a single bit, so the AES bit checked
  // above stays set on either path.
  std::vector<Path> paths = {{"generic kernels", detected & ~cpucap::kSha3}, {"no kernel", detected & ~cpucap::kPmull}};
  if ((detected & cpucap::kSha3) != 0) {
    // No emulated processor reports a model with the wide multiplier.
    paths.push_back({"EOR3 kernels", detected | cpucap::kNeoverseV1});
  }
  std::mt19937_64 rng(5);
  for (std::size_t key_len : {16, 24, 32}) {
    const Bytes key = random_bytes(rng, key_len);
    const Bytes nonce = random_bytes(rng, 12);
    const Bytes ad = random_bytes(rng, 13);
    // Lengths 255, 257 and 271 are not multiples of 16, so these messages end in a partial block,
    // which the kernels themselves never take.
    for (std::size_t len : kLengths) {
      const Bytes msg = random_bytes(rng, len);
      std::optional<Sealed> first;
      for (const Path& path : paths) {
        SCOPED_TRACE(std::string(path.name) + " key " + std::to_string(key_len) + " length " + std::to_string(len));
        // The word is set before Keyed is built, so key setup and sealing see the same
        // capabilities. The key is built anew for each path because a hash table may be read only
        // by the trio that filled it.
        ScopedArmcap word(path.word);
        const Sealed sealed = seal_in_pieces(Keyed(key), nonce, ad, msg, {len + ad.size()});
        // The first path becomes the reference for this length, and its own comparison holds
        // trivially. Agreement alone would miss an error shared by all paths; the direct kernel
        // test covers that side.
        if (!first) first = sealed;
        EXPECT_EQ(sealed, *first);
      }
    }
  }
}

#if defined(__aarch64__)

using qiz::lc::gcm::AesGcmKernel;
namespace gcm = qiz::lc::gcm;

struct Kernel {
  const char* name;
  AesGcmKernel* encrypt;
  AesGcmKernel* decrypt;
  // The AES round count the kernel is built for, compared by the tests with the key's own count to
  // skip pairs that do not fit.
  unsigned rounds;  // 0: any
  bool eor3;
};

std::vector<Kernel> kernels() {
  std::vector<Kernel> out = {{"generic", gcm::aes_gcm_enc_kernel, gcm::aes_gcm_dec_kernel, 0, false}};
  // The EOR3 kernels are listed only with the SHA-3 bit, since executing their instructions on a
  // CPU without the extension would fault.
  if ((OPENSSL_armcap & cpucap::kSha3) != 0) {
    out.push_back({"eor3 128", gcm::aes_gcm_enc_kernel_128_eor3, gcm::aes_gcm_dec_kernel_128_eor3, 10, true});
    out.push_back({"eor3 192", gcm::aes_gcm_enc_kernel_192_eor3, gcm::aes_gcm_dec_kernel_192_eor3, 12, true});
    out.push_back({"eor3 256", gcm::aes_gcm_enc_kernel_256_eor3, gcm::aes_gcm_dec_kernel_256_eor3, 14, true});
  }
  return out;
}

// Everything a kernel writes. The defaulted equality covers all three members, so a right output
// with a wrong hash or counter still fails.
struct State {
  Bytes out;
  Bytes xi;
  Bytes ivec;
  bool operator==(const State&) const = default;
};

// Counter mode, then ghash of the ciphertext: what every kernel must equal.
State definition(const Keyed& k, const Bytes& in, bool encrypt, Bytes xi, Bytes ivec) {
  Bytes out(in.size());
  qiz::lc::aes::kHw.ctr32_encrypt_blocks(in.data(), out.data(), in.size() / 16, &k.aes, ivec.data());
  // The hash runs over ciphertext in both directions: that is the output when encrypting and the
  // input when decrypting.
  gcm::gcm_ghash_pmull(xi.data(), k.gcm.Htable, (encrypt ? out : in).data(), in.size());
  // Only bytes 12..15 are rewritten, as a 32-bit sum that wraps without a carry into byte 11. For
  // 1024 bytes the counter grows by 64.
  qiz::lc::store_be(ivec.data() + 12, qiz::lc::load_be<std::uint32_t>(ivec.data() + 12) +
                                          static_cast<std::uint32_t>(in.size() / 16));
  return {out, xi, ivec};
}

TEST(QizLcAesGcmKernels, KernelsMatchCounterModeThenGhashInPlaceOrNot) {
  if (!has_kernels()) {
    GTEST_SKIP() << "no AES and PMULL instructions in this run";
  }
  std::mt19937_64 rng(6);
  for (const Kernel& kernel : kernels()) {
    for (std::size_t key_len : {16, 24, 32}) {
      // AES has key_len / 4 + 6 rounds: 10, 12 and 14 for keys of 16, 24 and 32 bytes. A kernel
      // with rounds 0 runs with all three.
      if (kernel.rounds != 0 && kernel.rounds != key_len / 4 + 6) continue;
      const Keyed k(random_bytes(rng, key_len));
      for (std::size_t len : {16, 48, 64, 128, 240, 256, 272, 384, 1024, 16400}) {
        for (bool encrypt : {true, false}) {
          for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::string(kernel.name) + " key " + std::to_string(key_len) + " length " +
                         std::to_string(len) + (encrypt ? " enc" : " dec") + (in_place ? " in place" : ""));
            const Bytes in = random_bytes(rng, len);
            Bytes ivec = random_bytes(rng, 16);
            ivec[12] = ivec[13] = 0xff;  // wraps within the longer messages
            const Bytes xi = random_bytes(rng, 16);
            // For the in-place case the output buffer starts as a copy of the input and also
            // serves as the source. The original stays intact in either case, because definition()
            // needs it after the kernel has overwritten its buffer.
            State got{in_place ? in : Bytes(len), xi, ivec};
            const std::uint8_t* source = in_place ? got.out.data() : in.data();
            AesGcmKernel* run = encrypt ? kernel.encrypt : kernel.decrypt;
            // The length goes in as bits and comes back as bytes: 48 bytes are passed as 384 and
            // must return 48.
            EXPECT_EQ(run(source, 8 * len, got.out.data(), got.xi.data(), got.ivec.data(), &k.aes, k.gcm.Htable), len);
            EXPECT_EQ(got, definition(k, in, encrypt, xi, ivec));
          }
        }
      }
    }
  }
}

TEST(QizLcAesGcmKernels, CounterWrapsInItsLastFourBytesOnly) {
  if (!has_kernels()) {
    GTEST_SKIP() << "no AES and PMULL instructions in this run";
  }
  const Keyed k(Bytes(16, 7));
  for (const Kernel& kernel : kernels()) {
    if (kernel.rounds != 0 && kernel.rounds != 10) continue;
    SCOPED_TRACE(kernel.name);
    // Sixteen blocks from counter 0xfffffff8: the eighth uses 0xffffffff, the ninth 0, and the
    // value left behind is 8. Byte 11 must stay 0x0c, which shows that no carry leaves the
    // counter.
    Bytes ivec = kelvo::crypto::testing::hex("0102030405060708090a0b0cfffffff8");
    Bytes xi(16);
    Bytes data(16 * 16, 0);
    kernel.encrypt(data.data(), 8 * data.size(), data.data(), xi.data(), ivec.data(), &k.aes, k.gcm.Htable);
    EXPECT_EQ(kelvo::crypto::testing::encode_hex(ivec), "0102030405060708090a0b0c00000008");
    // Encrypting then decrypting the same message leaves the same Xi.
    Bytes xi_dec(16);
    // Decryption needs the starting counter again, since the encrypt call has advanced ivec.
    Bytes ivec_dec = kelvo::crypto::testing::hex("0102030405060708090a0b0cfffffff8");
    Bytes plain(data.size());
    kernel.decrypt(data.data(), 8 * data.size(), plain.data(), xi_dec.data(), ivec_dec.data(), &k.aes,
                   k.gcm.Htable);
    EXPECT_EQ(xi_dec, xi);
    EXPECT_EQ(plain, Bytes(data.size(), 0));
  }
}

TEST(QizLcAesGcmKernels, Eor3WithNoBitsTouchesNothing) {
  if (!has_kernels() || (OPENSSL_armcap & cpucap::kSha3) == 0) {
    GTEST_SKIP() << "no EOR3 kernels in this run";
  }
  // One 32-byte key serves all three key sizes here, with no filter on rounds: with no bits to
  // process, the key schedule does not matter.
  const Keyed k(Bytes(32, 8));
  for (const Kernel& kernel : kernels()) {
    // The generic pair is left out because internal.hpp promises the zero-length behaviour only
    // for the EOR3 kernels.
    if (!kernel.eor3) continue;
    SCOPED_TRACE(kernel.name);
    const Bytes xi0(16, 0x3c);
    const Bytes ivec0(16, 0xc3);
    Bytes xi = xi0;
    Bytes ivec = ivec0;
    // The fill differs from the input's 0xaa, so even a single block copied or encrypted to the
    // output would show.
    Bytes out(16, 0x55);
    const Bytes in(16, 0xaa);
    EXPECT_EQ(kernel.encrypt(in.data(), 0, out.data(), xi.data(), ivec.data(), &k.aes, k.gcm.Htable), 0u);
    EXPECT_EQ(kernel.decrypt(in.data(), 0, out.data(), xi.data(), ivec.data(), &k.aes, k.gcm.Htable), 0u);
    EXPECT_EQ(xi, xi0);
    EXPECT_EQ(ivec, ivec0);
    EXPECT_EQ(out, Bytes(16, 0x55));
  }
}

#endif  // __aarch64__

}  // namespace
