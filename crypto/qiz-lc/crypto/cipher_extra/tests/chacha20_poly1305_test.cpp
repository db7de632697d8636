// ChaCha20-Poly1305 through the AEAD interface: the RFC 8439 examples,
// Wycheproof's file, tag and nonce lengths, extra input, refusals, and the
// length limits on reserved, inaccessible memory.
#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/aead.h>
#include <qiz-lc/chacha.h>
#include <qiz-lc/err.h>
#include <qiz-lc/poly1305.h>

#include "build_paths.hpp"
#include "crypto/qiz-lc/crypto/chacha/tests/dead_stack.hpp"
#include "crypto/qiz-lc/crypto/cipher_extra/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/aead_helpers.hpp"
#include "crypto/testing/random.hpp"
#include "crypto/testing/scoped_armcap.hpp"
#include "crypto/testing/vectors.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::cipher_error;
using kelvo::crypto::testing::concat;
using kelvo::crypto::testing::load_wycheproof_aead;
using kelvo::crypto::testing::parse_vectors;
using kelvo::crypto::testing::random_bytes;
using kelvo::crypto::testing::ScopedAead;
using kelvo::crypto::testing::VectorSchema;

// On success tag is cut to the length the call reported: 5 bytes of extra input and a full tag
// leave 21 bytes, whatever max_tag was.
struct Sealed {
  Bytes ciphertext;
  Bytes tag;  // the encrypted extra input, then the tag
};

// seal_scatter, or the error record when it refuses.
std::expected<Sealed, std::uint32_t> seal_scatter(ScopedAead& aead, const Bytes& nonce, const Bytes& in,
                                                  const Bytes& extra, const Bytes& ad, std::size_t max_tag) {
  Sealed out{Bytes(in.size()), Bytes(max_tag)};
  std::size_t tag_len = 0;
  // The error queue outlives calls, so it is emptied first; the record read below then belongs to
  // this call.
  ERR_clear_error();
  if (!EVP_AEAD_CTX_seal_scatter(aead.get(), out.ciphertext.data(), out.tag.data(), &tag_len, max_tag, nonce.data(),
                                 nonce.size(), in.data(), in.size(), extra.data(), extra.size(), ad.data(),
                                 ad.size())) {
    return std::unexpected(ERR_peek_last_error());
  }
  out.tag.resize(tag_len);
  return out;
}

// open_gather's result: the error record, or 0 with the plaintext in out.
std::uint32_t open_gather(ScopedAead& aead, const Bytes& nonce, const Bytes& ct, const Bytes& tag, const Bytes& ad,
                          Bytes* out) {
  // The filler is neither plaintext nor zero. A test that later finds zeros here knows the
  // refusing call wrote them.
  out->assign(ct.size(), 0xa5);
  ERR_clear_error();
  if (EVP_AEAD_CTX_open_gather(aead.get(), out->data(), nonce.data(), nonce.size(), ct.data(), ct.size(), tag.data(),
                               tag.size(), ad.data(), ad.size())) {
    return 0;
  }
  return ERR_peek_last_error();
}

// Passing zeros as the input returns the keystream itself, which is how the tests below get the
// Poly1305 key and single blocks.
Bytes chacha_20(const Bytes& key, const Bytes& nonce, std::uint32_t counter, const Bytes& in) {
  Bytes out(in.size());
  CRYPTO_chacha_20(out.data(), in.data(), in.size(), key.data(), nonce.data(), counter);
  return out;
}

// A file that cannot be opened gives an empty string rather than an error; the caller's assertions
// on the parsed records then fail.
std::string read_beside(const std::string& name) {
  std::ifstream file(std::string(kelvo::build_paths::kTestSourceDir) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(QizLcChaChaPoly, Rfc8439Examples) {
  const auto records =
      parse_vectors(read_beside("rfc8439_aead.txt"), VectorSchema{{"COUNT", "KEY", "NONCE", "AAD", "PT", "CT", "TAG"}, {}, {}, {}});
  ASSERT_TRUE(records.has_value()) << records.error();
  // The exact count keeps a truncated file from passing with fewer examples than intended.
  ASSERT_EQ(records->size(), 2u);
  for (const auto& record : *records) {
    SCOPED_TRACE("line " + std::to_string(record.line));
    ScopedAead aead;
    ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), record.bytes("KEY")));
    const Bytes sealed = concat(record.bytes("CT"), record.bytes("TAG"));
    EXPECT_EQ(aead.seal(record.bytes("NONCE"), record.bytes("PT"), record.bytes("AAD")), sealed);
    EXPECT_EQ(aead.open(record.bytes("NONCE"), sealed, record.bytes("AAD")), record.bytes("PT"));
  }
}

TEST(QizLcChaChaPoly, WycheproofValidMatchInvalidRefused) {
  const auto cases = load_wycheproof_aead("chacha20_poly1305_test.json");
  ASSERT_TRUE(cases.has_value()) << cases.error();
  // A fixed count guards against a loader that drops cases, which the loop below would not notice.
  ASSERT_EQ(cases->size(), 325u);
  for (const auto& c : *cases) {
    SCOPED_TRACE("tcId " + std::to_string(c.id) + " " + c.comment);
    ScopedAead aead;
    ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), c.key));
    const Bytes sealed = concat(c.ct, c.tag);
    if (c.valid) {
      EXPECT_EQ(aead.seal(c.iv, c.msg, c.aad), sealed);
      EXPECT_EQ(aead.open(c.iv, sealed, c.aad), c.msg);
      continue;
    }
    Bytes out;
    // An invalid case with a 12-byte nonce must fail at the tag, and one with another length
    // before any tag is computed. The expected error follows from the nonce alone.
    const bool bad_nonce = c.iv.size() != 12;
    EXPECT_EQ(open_gather(aead, c.iv, c.ct, c.tag, c.aad, &out),
              cipher_error(bad_nonce ? CIPHER_R_UNSUPPORTED_NONCE_SIZE : CIPHER_R_BAD_DECRYPT));
    // open_gather filled out with 0xa5, so zeros show that the AEAD layer wiped the output on
    // refusal and no unauthenticated plaintext reached the caller.
    EXPECT_EQ(out, Bytes(c.ct.size(), 0));
    if (bad_nonce) {
      // Sealing has no tag to reject, so the nonce length is the one fault that can be tested in
      // both directions.
      EXPECT_EQ(seal_scatter(aead, c.iv, c.msg, {}, c.aad, 16).error(), cipher_error(CIPHER_R_UNSUPPORTED_NONCE_SIZE));
    }
  }
}

// Every length up to 1024, which walks each short-input and remainder path
// of the one-pass routines: sealed and opened (in place too) with the
// capability word of the round, against the portable code.
TEST(QizLcChaChaPoly, EveryLengthMatchesThePortableCode) {
  std::mt19937_64 rng(1024);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes msg = random_bytes(rng, 1024);
  const Bytes ad = random_bytes(rng, 13);
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));
  for (std::size_t len = 0; len <= msg.size(); ++len) {
    const Bytes input(msg.begin(), msg.begin() + len);
    // No associated data needs no padding, while 13 bytes need 3 zeros before the ciphertext is
    // authenticated.
    for (const Bytes& aad : {Bytes{}, ad}) {
      SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(aad.size()));
      std::optional<Bytes> expected;
      {
        // With the capability word at 0, fused() is false on AArch64 and the seal goes through
        // calc_tag. The override lives in its own block so that it ends before the calls under
        // test.
        kelvo::crypto::testing::ScopedArmcap portable(0);
        expected = aead.seal(nonce, input, aad);
      }
      ASSERT_TRUE(expected.has_value());
      ASSERT_EQ(aead.seal(nonce, input, aad), expected);
      ASSERT_EQ(aead.open(nonce, *expected, aad), input);

      // The buffer starts as the ciphertext and is overwritten with the plaintext. The tag goes in
      // a separate buffer, as open_gather takes it apart from the input.
      Bytes in_place(expected->begin(), expected->begin() + len);
      const Bytes tag(expected->begin() + len, expected->end());
      ERR_clear_error();
      // in and out are the same pointer here. On the portable path this works because the tag is
      // computed before the ciphertext is overwritten.
      ASSERT_EQ(EVP_AEAD_CTX_open_gather(aead.get(), in_place.data(), nonce.data(), nonce.size(), in_place.data(), len,
                                         tag.data(), tag.size(), aad.data(), aad.size()),
                1);
      ASSERT_EQ(in_place, input);
    }
  }
}

TEST(QizLcChaChaPoly, TagLengths) {
  std::mt19937_64 rng(12);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes msg = random_bytes(rng, 40);
  ScopedAead full;
  ASSERT_TRUE(full.init(EVP_aead_chacha20_poly1305(), key));
  // The full 16-byte tag is the reference: the shorter tag must be a prefix of it, and the
  // ciphertext must not depend on the tag length.
  const auto full_sealed = seal_scatter(full, nonce, msg, {}, {}, 16);
  ASSERT_TRUE(full_sealed.has_value());

  ScopedAead short_tags;
  ASSERT_TRUE(short_tags.init(EVP_aead_chacha20_poly1305(), key, 12));
  // There is room for 16 bytes but just 12 are written; the helper trims the buffer to the
  // reported length.
  const auto sealed = seal_scatter(short_tags, nonce, msg, {}, {}, 16);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->ciphertext, full_sealed->ciphertext);
  EXPECT_EQ(sealed->tag, Bytes(full_sealed->tag.begin(), full_sealed->tag.begin() + 12));
  Bytes out;
  EXPECT_EQ(open_gather(short_tags, nonce, sealed->ciphertext, sealed->tag, {}, &out), 0u);
  EXPECT_EQ(out, msg);
  // Both tags are correct as far as they go, one byte short of the context's 12 or four too long,
  // so the length check alone can refuse them.
  for (std::size_t len : {11, 16}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(open_gather(short_tags, nonce, sealed->ciphertext,
                          Bytes(full_sealed->tag.begin(), full_sealed->tag.begin() + len), {}, &out),
              cipher_error(CIPHER_R_BAD_DECRYPT));
  }

  ScopedAead too_long;
  ERR_clear_error();
  // 17 is one more than Poly1305 produces, the smallest length init must turn down.
  EXPECT_FALSE(too_long.init(EVP_aead_chacha20_poly1305(), key, 17));
  EXPECT_EQ(ERR_peek_last_error(), cipher_error(CIPHER_R_TOO_LARGE));
}

// The copy replaces the destination's key: a copy made over a context keyed
// with zeros seals the original's bytes and still opens them once the
// original is wiped.
TEST(QizLcChaChaPoly, CopiedContextSealsAndOpensLikeTheOriginal) {
  std::mt19937_64 rng(19);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes msg = random_bytes(rng, 100);
  const Bytes ad = random_bytes(rng, 9);
  ScopedAead original;
  ASSERT_TRUE(original.init(EVP_aead_chacha20_poly1305(), key));
  ScopedAead copy;
  ASSERT_TRUE(copy.init(EVP_aead_chacha20_poly1305(), Bytes(32, 0)));
  ASSERT_NE(original.aead_of().copy, nullptr);
  // The callback is called straight from the record, with both contexts already initialised.
  ASSERT_EQ(original.aead_of().copy(copy.get(), original.get()), 1);

  const auto sealed = original.seal(nonce, msg, ad);
  ASSERT_TRUE(sealed.has_value());
  // Sealing is deterministic for a given key, nonce and input, so equal output means the copy
  // works with the same key and tag length.
  EXPECT_EQ(copy.seal(nonce, msg, ad), sealed);
  EVP_AEAD_CTX_cleanup(original.get());
  EXPECT_EQ(copy.open(nonce, *sealed, ad), msg);
}

TEST(QizLcChaChaPoly, RefusalsAndTheirReasons) {
  std::mt19937_64 rng(121);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes msg = random_bytes(rng, 33);
  const Bytes ad = random_bytes(rng, 7);
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));
  Bytes out;
  // 8 and 24 bytes are the nonce sizes of the original ChaCha20 and of XChaCha20. Neither may be
  // accepted by truncating or padding it to 12.
  for (std::size_t len : {8, 24}) {
    SCOPED_TRACE(len);
    const Bytes odd_nonce = random_bytes(rng, len);
    EXPECT_EQ(seal_scatter(aead, odd_nonce, msg, {}, ad, 16).error(), cipher_error(CIPHER_R_UNSUPPORTED_NONCE_SIZE));
    EXPECT_EQ(open_gather(aead, odd_nonce, msg, Bytes(16), ad, &out), cipher_error(CIPHER_R_UNSUPPORTED_NONCE_SIZE));
  }
  // 5 bytes of extra input and a 16-byte tag need 21 bytes, and the call is offered 20.
  EXPECT_EQ(seal_scatter(aead, nonce, msg, Bytes(5), ad, 5 + 16 - 1).error(), cipher_error(CIPHER_R_BUFFER_TOO_SMALL));

  const auto sealed = seal_scatter(aead, nonce, msg, {}, ad, 16);
  ASSERT_TRUE(sealed.has_value());
  struct Flip {
    const char* what;
    Bytes ct;
    Bytes tag;
    Bytes ad;
  };
  // The argument is taken by value, so flipping a bit leaves the sealed original intact for the
  // other entries.
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  // One bit changes per entry, in the last of 33 ciphertext bytes, the last tag byte and the first
  // byte of associated data. The ciphertext byte lies in the partial 16-byte block and the tag
  // byte at the end of the comparison, so stopping short in either place would show.
  const Flip flips[] = {
      {"ciphertext", flipped(sealed->ciphertext, 32), sealed->tag, ad},
      {"tag", sealed->ciphertext, flipped(sealed->tag, 15), ad},
      {"ad", sealed->ciphertext, sealed->tag, flipped(ad, 0)},
  };
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(open_gather(aead, nonce, f.ct, f.tag, f.ad, &out), cipher_error(CIPHER_R_BAD_DECRYPT));
    EXPECT_EQ(out, Bytes(msg.size(), 0));
  }
}

// Extra input continues the keystream of the main input: sealing in with
// extra gives what sealing in || extra gives, and 5 bytes after 70 use
// block 2 from byte 6.
TEST(QizLcChaChaPoly, ExtraInputContinuesTheStream) {
  std::mt19937_64 rng(75);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  const Bytes ad = random_bytes(rng, 13);
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));

  const Bytes in = random_bytes(rng, 70);
  const Bytes extra = random_bytes(rng, 5);
  const auto sealed = seal_scatter(aead, nonce, in, extra, ad, 64);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->tag.size(), 5u + 16u);
  // Block 1 covers main input bytes 0 to 63 and block 2 starts with bytes 64 to 69. That leaves
  // bytes 6 to 10 of block 2 for the extra input.
  const Bytes block2 = chacha_20(key, nonce, 2, Bytes(64, 0));
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sealed->tag[i], extra[i] ^ block2[6 + i]);
  }

  // The lengths make the extra input start at a block's first byte, in its middle or at its last
  // byte. With 63 and 130, it takes 1 byte of block 1, all of blocks 2 and 3, and 1 byte of block
  // 4.
  for (std::size_t in_len : {0, 1, 63, 64, 70, 127, 128, 200}) {
    for (std::size_t extra_len : {1, 15, 16, 17, 64, 65, 130}) {
      SCOPED_TRACE(std::to_string(in_len) + " + " + std::to_string(extra_len));
      const Bytes msg = random_bytes(rng, in_len + extra_len);
      const Bytes head(msg.begin(), msg.begin() + in_len);
      const Bytes tail(msg.begin() + in_len, msg.end());
      // The capacity is exactly what is needed, which must be accepted; one byte less is refused
      // in the test above.
      const auto split = seal_scatter(aead, nonce, head, tail, ad, extra_len + 16);
      ASSERT_TRUE(split.has_value());
      // The tag is compared along with the ciphertext, so this also checks that padding and the
      // length field treat both parts as one.
      EXPECT_EQ(concat(split->ciphertext, split->tag), aead.seal(nonce, msg, ad));
    }
  }
}

TEST(QizLcChaChaPoly, EmptyInputTagsOnlyTheLengths) {
  std::mt19937_64 rng(0);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  // The expected tag is built from the primitives by hand: the one-time key is the first half of
  // block 0.
  const Bytes poly_key = chacha_20(key, nonce, 0, Bytes(32, 0));
  poly1305_state state;
  CRYPTO_poly1305_init(&state, poly_key.data());
  // Empty data and ciphertext add no bytes and no padding, so Poly1305 sees a single block holding
  // the two 64-bit lengths, both zero.
  const Bytes lengths(16, 0);
  CRYPTO_poly1305_update(&state, lengths.data(), lengths.size());
  Bytes tag(16);
  CRYPTO_poly1305_finish(&state, tag.data());
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));
  EXPECT_EQ(aead.seal(nonce, {}, {}), tag);
}

// The limits, through the record's own callbacks (the AEAD layer would
// zero-fill the outputs on refusal): every buffer is inaccessible, so a
// refusal that touched one would crash. The tag lies in a small reservation;
// the messages in the top terabyte of the address space, which belongs to the
// kernel on x86-64 and AArch64 alike (reserving 2^38 bytes instead costs
// qemu-aarch64 over ten seconds each).
class Reservation {
 public:
  // PROT_NONE makes any read or write fault, and MAP_NORESERVE asks for no swap space behind the
  // mapping.
  explicit Reservation(std::size_t len)
      : len_(len), at_(mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~Reservation() {
    // A failed mmap returns MAP_FAILED, not null, and there is then nothing to unmap.
    if (at_ != MAP_FAILED) munmap(at_, len_);
  }
  // The object owns its mapping; a copy would unmap the same range a second time.
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  bool ok() const { return at_ != MAP_FAILED; }
  std::uint8_t* at(std::size_t offset) const { return static_cast<std::uint8_t*>(at_) + offset; }

 private:
  std::size_t len_;
  void* at_;
};

// The base is 2^64 - 2^40, so an offset must stay below 2^40 or the address wraps round to low
// memory. The pointers are for passing on, not for reading.
std::uint8_t* kernel_address(std::size_t offset) {
  return reinterpret_cast<std::uint8_t*>(std::uintptr_t{0xffff'ff00'0000'0000} + offset);
}

TEST(QizLcChaChaPoly, LengthLimitsRefuseWithoutTouchingMemory) {
  // Repeats the value of kMaxMessageBytes, which is local to the implementation file, so a change
  // to the limit there has to be made here too.
  constexpr std::size_t kLimit = (std::size_t{1} << 38) - 64;
  std::uint8_t* const in = kernel_address(0);
  // Half a terabyte above in, well clear of messages that stay near 2^38 bytes.
  std::uint8_t* const out = kernel_address(std::size_t{1} << 39);
  Reservation side(1 << 16);
  ASSERT_TRUE(side.ok());
  std::mt19937_64 rng(38);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));
  const EVP_AEAD& method = *EVP_aead_chacha20_poly1305();
  struct Case {
    std::size_t in_len;
    std::size_t extra_len;
  };
  // The first and last cases hit the limit exactly, with all bytes in one part or the other. In
  // the middle one each part is below the limit and the sum is 2^38, so checking the parts
  // separately would let it through.
  for (const Case c : {Case{kLimit, 0}, Case{kLimit - 64, 128}, Case{0, kLimit}}) {
    SCOPED_TRACE(std::to_string(c.in_len) + " + " + std::to_string(c.extra_len));
    // An arbitrary marker: finding it unchanged afterwards shows that a refusal does not write the
    // tag length.
    std::size_t tag_len = 99;
    ERR_clear_error();
    // SIZE_MAX as the tag capacity gets past the buffer check, which comes before the message
    // limit and would otherwise report a different error.
    EXPECT_EQ(method.seal_scatter(aead.get(), out, side.at(0), &tag_len, SIZE_MAX, nonce.data(), nonce.size(), in,
                                  c.in_len, c.extra_len ? in : nullptr, c.extra_len, side.at(0), 16),
              0);
    EXPECT_EQ(ERR_peek_last_error(), cipher_error(CIPHER_R_TOO_LARGE));
    EXPECT_EQ(tag_len, 99u);
  }
  ERR_clear_error();
  // The nonce and tag lengths are valid, so the call reaches the length check. The tag pointer is
  // inaccessible as well, which shows the tag is not read before that.
  EXPECT_EQ(method.open_gather(aead.get(), out, nonce.data(), nonce.size(), in, kLimit, side.at(0), 16, side.at(0), 16),
            0);
  EXPECT_EQ(ERR_peek_last_error(), cipher_error(CIPHER_R_TOO_LARGE));
}

#if defined(__aarch64__)
namespace fused = qiz::lc::chacha20_poly1305;
using kelvo::crypto::testing::ScopedArmcap;

// The one-pass routines called directly, against the generic path (the
// capability word cleared) through the AEAD interface.
TEST(QizLcChaChaPolyFused, MatchesTheGenericPath) {
  std::mt19937_64 rng(223);
  const Bytes key = random_bytes(rng, 32);
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));
  // The lengths surround multiples of 16 and 64. 320 is five ChaCha20 blocks, one round of the
  // five-block loop, and 575 to 577 surround nine.
  for (std::size_t in_len : {0,   1,   15,  16,  17,  63,  64,  65,  127, 128, 129, 191,
                             192, 193, 255, 256, 257, 319, 320, 321, 575, 576, 577, 1000}) {
    for (std::size_t ad_len : {0, 1, 15, 16, 17}) {
      for (std::size_t extra_len : {0, 1, 15, 16, 17}) {
        SCOPED_TRACE(std::to_string(in_len) + "/" + std::to_string(ad_len) + "/" + std::to_string(extra_len));
        const Bytes nonce = random_bytes(rng, 12);
        const Bytes ad = random_bytes(rng, ad_len);
        const Bytes msg = random_bytes(rng, in_len);
        const Bytes extra = random_bytes(rng, extra_len);
        std::expected<Sealed, std::uint32_t> generic;
        {
          ScopedArmcap portable(0);
          generic = seal_scatter(aead, nonce, msg, extra, ad, extra_len + 16);
        }
        ASSERT_TRUE(generic.has_value());
        // The generic tag buffer holds the encrypted extra input first. It is split because the
        // fused routine takes that part as input and returns just the tag.
        const Bytes extra_ct(generic->tag.begin(), generic->tag.begin() + extra_len);
        const Bytes tag(generic->tag.begin() + extra_len, generic->tag.end());

        auto seal = fused::keyed_record<fused::SealRecord>(key.data(), nonce.data());
        seal.extra_ct = extra_ct.data();
        seal.extra_ct_len = extra_len;
        Bytes out(in_len + 16, 0xee);  // guard bytes after the output
        fused::chacha20_poly1305_seal_asm(out.data(), msg.data(), in_len, ad.data(), ad_len, &seal);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + in_len), generic->ciphertext);
        EXPECT_EQ(Bytes(out.begin() + in_len, out.end()), Bytes(16, 0xee));
        // The routine returns the tag in the first 16 bytes of the record's key field.
        EXPECT_EQ(Bytes(seal.key, seal.key + 16), tag);
        // OpenRecord has no field for extra ciphertext, so a tag that covers some could not be
        // reproduced by opening. The in-place checks run for the empty case alone.
        if (extra_len != 0) {
          continue;
        }
        // In place.
        Bytes in_place = msg;
        // A record serves one call: the first seal replaced half of its key with the tag, so a
        // fresh one is filled in.
        auto again = fused::keyed_record<fused::SealRecord>(key.data(), nonce.data());
        fused::chacha20_poly1305_seal_asm(in_place.data(), in_place.data(), in_len, ad.data(), ad_len, &again);
        EXPECT_EQ(in_place, generic->ciphertext);

        auto open = fused::keyed_record<fused::OpenRecord>(key.data(), nonce.data());
        // Opens the ciphertext the in-place seal has just left in the buffer, which brings back
        // msg and must arrive at the same tag.
        fused::chacha20_poly1305_open_asm(in_place.data(), in_place.data(), in_len, ad.data(), ad_len, &open);
        EXPECT_EQ(in_place, msg);
        EXPECT_EQ(Bytes(open.key, open.key + 16), tag);
      }
    }
  }
}

// A forged ciphertext still decrypts in full, writes nothing past it, and
// gives a tag other than the received one.
TEST(QizLcChaChaPolyFused, ForgedCiphertextStillDecryptsInFull) {
  std::mt19937_64 rng(101);
  const Bytes key = random_bytes(rng, 32);
  const Bytes nonce = random_bytes(rng, 12);
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_chacha20_poly1305(), key));
  for (std::size_t in_len : {1, 100, 577}) {
    SCOPED_TRACE(in_len);
    const Bytes msg = random_bytes(rng, in_len);
    const auto sealed = seal_scatter(aead, nonce, msg, {}, {}, 16);
    ASSERT_TRUE(sealed.has_value());
    Bytes forged = sealed->ciphertext;
    // A stream cipher passes a flipped ciphertext bit to the same plaintext bit, so the expected
    // output is msg with that bit changed. For the three lengths the byte is at index 0, 50 and
    // 288.
    forged[in_len / 2] ^= 0x04;
    Bytes expected = msg;
    expected[in_len / 2] ^= 0x04;
    auto open = fused::keyed_record<fused::OpenRecord>(key.data(), nonce.data());
    Bytes out(in_len + 8, 0xee);
    // With a length of 0 the associated data pointer may be null.
    fused::chacha20_poly1305_open_asm(out.data(), forged.data(), in_len, nullptr, 0, &open);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + in_len), expected);
    EXPECT_EQ(Bytes(out.begin() + in_len, out.end()), Bytes(8, 0xee));
    // The routine itself reports no failure. Detecting the forgery is left to the caller's
    // comparison, as in the implementation's open_gather.
    EXPECT_NE(Bytes(open.key, open.key + 16), sealed->tag);
  }
}

// Neither routine leaves a word of the key, of the Poly1305 key or of the
// keystream in the stack below its caller, on the short path or through the
// five-block loop. Zeros in give the keystream out.
TEST(QizLcChaChaPolyFused, LeaveNoKeyOrKeystreamOnTheStack) {
  using kelvo::crypto::testing::DeadStack;
  using kelvo::crypto::testing::scrub_stack_below;
  std::mt19937_64 rng(19223);
  for (std::size_t len : {100, 1000}) {
    SCOPED_TRACE(len);
    const Bytes key = random_bytes(rng, 32);
    const Bytes nonce = random_bytes(rng, 12);
    const Bytes ad = random_bytes(rng, 20);
    const Bytes zeros(len, 0);
    // Computed before the scrub on purpose: this call works with the key and may leave traces of
    // its own on the stack.
    const Bytes poly_key = chacha_20(key, nonce, 0, Bytes(32, 0));
    Bytes sealed(len);
    auto seal = fused::keyed_record<fused::SealRecord>(key.data(), nonce.data());
    DeadStack after_seal;
    // Everything that handles the key, keyed_record included, has to run before this point;
    // whatever is found afterwards then comes from the routine under test.
    scrub_stack_below();
    fused::chacha20_poly1305_seal_asm(sealed.data(), zeros.data(), len, ad.data(), ad.size(), &seal);
    // The capture follows the call directly, since another call in between could overwrite the
    // very bytes being looked for.
    after_seal.capture();

    Bytes opened(len);
    auto open = fused::keyed_record<fused::OpenRecord>(key.data(), nonce.data());
    DeadStack after_open;
    scrub_stack_below();
    // Opening zeros also yields the keystream, so the output equals that of the seal, although the
    // tag here covers zeros instead.
    fused::chacha20_poly1305_open_asm(opened.data(), zeros.data(), len, ad.data(), ad.size(), &open);
    after_open.capture();

    // Confirms that sealed really is the keystream from block 1 on; otherwise the search for it
    // below would prove nothing. The check waits until both captures are done, as it runs ChaCha20
    // again.
    ASSERT_EQ(sealed, chacha_20(key, nonce, 1, zeros));
    ASSERT_EQ(opened, sealed);
    for (const DeadStack* stack : {&after_seal, &after_open}) {
      EXPECT_EQ(stack->count_of(key), 0u);
      EXPECT_EQ(stack->count_of(poly_key), 0u);
      EXPECT_EQ(stack->count_of(sealed), 0u);
    }
  }
}
#endif

}  // namespace
