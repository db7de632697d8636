// AES through every reachable back end: the FIPS 197 examples and expanded
// keys, key-length checks, both directions in place, counter mode against
// single blocks (batches, tails and the 32-bit wrap), CBC's partial blocks
// and chaining across calls, and every back end against the portable one on
// random keys and data.
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/aes.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/tests/aes_backends.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/random.hpp"

namespace {

using kelvo::crypto::testing::aes_backends;
using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::encode_hex;
using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::random_bytes;
using qiz::lc::aes::Backend;

// One row type serves two tables that fill different fields. The Appendix C rows leave
// last_round_key null and the Appendix A rows leave ciphertext null, so a test may compare only
// the strings its own table sets.
struct Example {
  const char* key;
  const char* ciphertext;
  // Nr of the standard: 10, 12 or 14. The schedule test also uses it to find the last round key,
  // at byte 16 * rounds.
  unsigned rounds;
  const char* last_round_key;  // FIPS 197 Appendix A, the last four words
};

// FIPS 197 Appendix C, plaintext 00112233445566778899aabbccddeeff.
const Example kExamples[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10, nullptr},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12, nullptr},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089", 14,
     nullptr},
};

// FIPS 197 Appendix A.
const Example kExpansions[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", nullptr, 10, "d014f9a8c9ee2589e13f0cc8b6630ca6"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", nullptr, 12, "e98ba06f448c773c8ecc720401002202"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", nullptr, 14,
     "fe4890d1e6188d0b046df344706c631e"},
};

// Key lengths are counted in bytes here and in bits by the set-up routines; 32 bytes give 256.
int bits_of(const Bytes& key) { return static_cast<int>(8 * key.size()); }

// The block goes from the standard's plaintext to its ciphertext and back again. Set-up for
// decryption reuses the same schedule variable, so it has to wait until encryption is done.
TEST(QizLcAes, Fips197ExamplesInEveryBackend) {
  const Bytes plaintext = hex("00112233445566778899aabbccddeeff");
  for (const Backend* backend : aes_backends()) {
    for (const Example& example : kExamples) {
      SCOPED_TRACE(std::string(backend->name) + " " + example.key);
      const Bytes key = hex(example.key);
      AES_KEY schedule;
      ASSERT_EQ(backend->set_encrypt_key(key.data(), bits_of(key), &schedule), 0);
      std::uint8_t block[16];
      backend->encrypt(plaintext.data(), block, &schedule);
      EXPECT_EQ(encode_hex(block), example.ciphertext);
      ASSERT_EQ(backend->set_decrypt_key(key.data(), bits_of(key), &schedule), 0);
      // Input and output are the same buffer, so a back end that wrote output before it had read
      // the whole block would fail here.
      backend->decrypt(block, block, &schedule);
      EXPECT_EQ(Bytes(block, block + 16), plaintext);
    }
  }
}

// The vector-permutation back end keeps its round keys in a form of its own,
// with `rounds` one below Nr.
bool schedule_is_private(const Backend* backend) {
#if defined(__aarch64__)
  // The front end has to be asked too, because its set-up routines fill AES_KEY in the form of
  // whichever back end the capability word selects. Back ends are compared by address, as each is
  // a single shared object.
  return backend == &qiz::lc::aes::kVpaes ||
         (backend == &kelvo::crypto::testing::kAesFrontEnd && &qiz::lc::aes::backend() == &qiz::lc::aes::kVpaes);
#else
  (void)backend;
  // kVpaes is declared only for AArch64, so elsewhere there is no private form to exclude.
  return false;
#endif
}

// Looks inside AES_KEY and not at cipher output, so it applies only to back ends whose round keys
// are the expanded key bytes in order.
TEST(QizLcAes, SchedulesHoldTheExpandedKey) {
  // The other back ends keep the FIPS 197 words in order.
  for (const Backend* backend : aes_backends()) {
    if (schedule_is_private(backend)) {
      continue;
    }
    for (const Example& example : kExpansions) {
      SCOPED_TRACE(std::string(backend->name) + " " + example.key);
      const Bytes key = hex(example.key);
      AES_KEY schedule;
      ASSERT_EQ(backend->set_encrypt_key(key.data(), bits_of(key), &schedule), 0);
      EXPECT_EQ(schedule.rounds, example.rounds);
      // Reading through a byte pointer checks the order in memory, whatever the word type and byte
      // order of the machine.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(schedule.rd_key);
      // Key expansion starts with the key itself. For AES-192 these 24 bytes are the first round
      // key and half of the second.
      EXPECT_EQ(encode_hex({bytes, key.size()}), example.key);
      // There are rounds + 1 round keys of 16 bytes. With 10 rounds the last begins at byte 160
      // and ends the 176-byte schedule.
      EXPECT_EQ(encode_hex({bytes + 16 * example.rounds, 16}), example.last_round_key);
    }
  }
}

// Goes through the public functions and not through each back end, since the vector-permutation
// set-up does no length check and would accept these values. The key has 64 bytes, enough for the
// longest length tried, 512 bits.
TEST(QizLcAes, BadKeyLengthsAreRefusedWithoutWriting) {
  const Bytes key(64, 0x11);
  for (unsigned bits : {0u, 64u, 127u, 129u, 160u, 320u, 512u}) {
    SCOPED_TRACE(bits);
    AES_KEY schedule;
    // A non-zero fill makes a schedule that was cleared on refusal show up as a change, just like
    // one partly written.
    std::memset(&schedule, 0xaa, sizeof schedule);
    AES_KEY untouched = schedule;
    EXPECT_EQ(AES_set_encrypt_key(key.data(), bits, &schedule), -2);
    EXPECT_EQ(AES_set_decrypt_key(key.data(), bits, &schedule), -2);
    EXPECT_EQ(std::memcmp(&schedule, &untouched, sizeof schedule), 0);
  }
}

#if defined(__aarch64__)
// Calls the back end directly and not through aes_backends, so it has to test the capability bit
// itself.
TEST(QizLcAes, VectorPermutationCountsTheMixingRounds) {
  if ((OPENSSL_armcap & qiz::lc::cpucap::kAdvancedSimd) == 0) {
    GTEST_SKIP() << "no Advanced SIMD in this run";
  }
  const Bytes key(32, 0x11);
  // The last AES round has no MixColumns, so 10, 12 and 14 rounds leave 9, 11 and 13 with it. The
  // shorter lengths use only the front of the 32-byte key.
  for (const auto& [bits, rounds] : {std::pair{128, 9u}, std::pair{192, 11u}, std::pair{256, 13u}}) {
    AES_KEY schedule;
    ASSERT_EQ(qiz::lc::aes::vpaes_set_encrypt_key(key.data(), bits, &schedule), 0);
    EXPECT_EQ(schedule.rounds, rounds) << bits;
    ASSERT_EQ(qiz::lc::aes::vpaes_set_decrypt_key(key.data(), bits, &schedule), 0);
    EXPECT_EQ(schedule.rounds, rounds) << bits;
  }
}

TEST(QizLcAes, InstructionKeySetUpChecksPointersFirst) {
  if ((OPENSSL_armcap & qiz::lc::cpucap::kAes) == 0) {
    GTEST_SKIP() << "no AES instructions in this run";
  }
  const Bytes key(32, 0x11);
  AES_KEY schedule;
  for (int bits : {0, 64, 127, 129, 160, 320}) {
    EXPECT_EQ(qiz::lc::aes::hw_set_encrypt_key(key.data(), bits, &schedule), -2) << bits;
    EXPECT_EQ(qiz::lc::aes::hw_set_decrypt_key(key.data(), bits, &schedule), -2) << bits;
    // Both arguments are bad here, and -1 rather than -2 shows that the pointer is tested before
    // the length.
    EXPECT_EQ(qiz::lc::aes::hw_set_encrypt_key(nullptr, bits, &schedule), -1) << bits;
  }
  // With a valid length the result can come only from the null pointer, here the schedule and in
  // the next call the key.
  EXPECT_EQ(qiz::lc::aes::hw_set_encrypt_key(key.data(), 128, nullptr), -1);
  EXPECT_EQ(qiz::lc::aes::hw_set_decrypt_key(nullptr, 128, &schedule), -1);
}
#endif

// Covers the public single-block ECB function, whose last argument picks the direction. It needs
// two schedules, because the direction passed must match the way the key was set up.
TEST(QizLcAes, EcbDirectionZeroUndoesDirectionOne) {
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f1011121314151617");
  AES_KEY encrypt_key;
  AES_KEY decrypt_key;
  ASSERT_EQ(AES_set_encrypt_key(key.data(), 192, &encrypt_key), 0);
  ASSERT_EQ(AES_set_decrypt_key(key.data(), 192, &decrypt_key), 0);
  // The vector-permutation schedule counts only the rounds with MixColumns.
  EXPECT_EQ(encrypt_key.rounds, schedule_is_private(&kelvo::crypto::testing::kAesFrontEnd) ? 11u : 12u);
  const Bytes plaintext = hex("00112233445566778899aabbccddeeff");
  std::uint8_t block[16];
  AES_ecb_encrypt(plaintext.data(), block, &encrypt_key, AES_ENCRYPT);
  EXPECT_EQ(encode_hex(block), "dda97ca4864cdfe06eaf70a0ec0d7191");
  AES_ecb_encrypt(block, block, &decrypt_key, AES_DECRYPT);
  EXPECT_EQ(Bytes(block, block + 16), plaintext);
  // Any direction other than the two constants must abort. The death test runs the call in a child
  // process and matches the message, so block and the keys here stay as they were.
  EXPECT_DEATH(AES_ecb_encrypt(block, block, &encrypt_key, 2), "AES_ENCRYPT == enc");
  EXPECT_DEATH(AES_ecb_encrypt(nullptr, block, &encrypt_key, AES_ENCRYPT), "in && out && key");
}

// Counter block j of a call: bytes 0..11 as given, then the counter plus j.
Bytes counter_stream(const Backend& backend, const AES_KEY& key, const Bytes& ivec, std::size_t blocks) {
  Bytes stream(16 * blocks);
  std::uint8_t counter_block[16];
  std::memcpy(counter_block, ivec.data(), 16);
  // The counter is taken as a number in host order so that it can be added to, and is stored back
  // big-endian for each block.
  const std::uint32_t start = qiz::lc::load_be<std::uint32_t>(ivec.data() + 12);
  for (std::size_t j = 0; j < blocks; ++j) {
    // The cast reduces the sum modulo 2^32: fffffffe + 2 becomes 00000000. Only bytes 12 to 15 are
    // rewritten, so no carry can reach byte 11.
    qiz::lc::store_be(counter_block + 12, static_cast<std::uint32_t>(start + j));
    backend.encrypt(counter_block, stream.data() + 16 * j, &key);
  }
  return stream;
}

// The expected output is built from the same back end's single-block encryption, so this test
// shows that its batching and counter stepping agree with that routine. Whether the routine itself
// is right is settled by the known-answer tests.
TEST(QizLcAes, CounterModeIsSingleBlocksOfSuccessiveCounters) {
  std::mt19937_64 rng(7);
  const Bytes key = random_bytes(rng, 32);
  const Bytes ivec_wrapping = hex("0102030405060708090a0b0cfffffffe");
  for (const Backend* backend : aes_backends()) {
    AES_KEY schedule;
    ASSERT_EQ(backend->set_encrypt_key(key.data(), 256, &schedule), 0);
    // The counts fall on and around multiples of small batches: for runs of four, 4 and 8 fit
    // exactly, 5 and 9 leave one block over, and 3 and 7 fall one short. Starting from fffffffe,
    // three or more blocks also cross the wrap, and zero blocks must write nothing.
    for (std::size_t blocks : {0, 1, 2, 3, 4, 5, 7, 8, 9}) {
      SCOPED_TRACE(std::string(backend->name) + " blocks " + std::to_string(blocks));
      const Bytes ivec = ivec_wrapping;
      const Bytes input = random_bytes(rng, 16 * blocks);
      Bytes expected = counter_stream(*backend, schedule, ivec, blocks);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] ^= input[i];
      }
      // Sixteen extra bytes follow the output, so a back end that stores a full batch for a short
      // tail is caught. They also give the zero-block call a real buffer.
      Bytes out(input.size() + 16, 0x5c);
      backend->ctr32_encrypt_blocks(input.data(), out.data(), blocks, &schedule, ivec.data());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(input.size())), expected);
      EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0x5c));  // nothing past the output
      EXPECT_EQ(ivec, ivec_wrapping);
      // In place, each block of input has to be read before the result is stored over it.
      Bytes in_place = input;
      backend->ctr32_encrypt_blocks(in_place.data(), in_place.data(), blocks, &schedule, ivec.data());
      EXPECT_EQ(in_place, expected);
    }
  }
}

// Pins down the wrap with a counter block written out by hand, so it does not lean on the
// arithmetic in counter_stream. The counters are fffffffe, ffffffff and 00000000; a carry would
// turn byte 11 from 0c into 0d.
TEST(QizLcAes, CounterWrapsWithoutCarry) {
  // The third block's counter block is 0102...0c 00000000.
  const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  for (const Backend* backend : aes_backends()) {
    SCOPED_TRACE(backend->name);
    AES_KEY schedule;
    ASSERT_EQ(backend->set_encrypt_key(key.data(), 128, &schedule), 0);
    const Bytes ivec = hex("0102030405060708090a0b0cfffffffe");
    // Zero input makes the output the bare keystream, so bytes 32 to 47 are the encryption of the
    // third counter block.
    const Bytes zeros(48, 0);
    Bytes out(48);
    backend->ctr32_encrypt_blocks(zeros.data(), out.data(), 3, &schedule, ivec.data());
    const Bytes third = hex("0102030405060708090a0b0c00000000");
    std::uint8_t expected[16];
    backend->encrypt(third.data(), expected, &schedule);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(expected, expected + 16));
  }
}

// C_i = AES(P_i ^ C_(i-1)) one block at a time.
Bytes cbc_by_blocks(const Backend& backend, const AES_KEY& key, const Bytes& ivec, const Bytes& plaintext) {
  // The size is rounded down to whole blocks: 97 bytes of plaintext give 96 of ciphertext. Working
  // only through the single-block routine keeps this reference apart from the cbc_encrypt it is
  // used to judge.
  Bytes out(plaintext.size() / 16 * 16);
  Bytes chain = ivec;
  for (std::size_t at = 0; at < out.size(); at += 16) {
    for (std::size_t i = 0; i < 16; ++i) {
      // The chain holds the previous ciphertext block, or the iv at first. It takes in the
      // plaintext, is encrypted, and is then replaced by the result for the next block.
      chain[i] ^= plaintext[at + i];
    }
    backend.encrypt(chain.data(), out.data() + at, &key);
    std::memcpy(chain.data(), out.data() + at, 16);
  }
  return out;
}

// Calls of the given lengths over consecutive whole blocks of input; bytes
// not written keep 0x5c.
Bytes cbc_calls(const Backend& backend, const AES_KEY& key, Bytes& ivec, const Bytes& input,
                const std::vector<std::size_t>& lengths, int enc) {
  // The fill value lets the caller tell bytes that were skipped from bytes that were written.
  Bytes out(input.size(), 0x5c);
  std::size_t at = 0;
  for (std::size_t len : lengths) {
    backend.cbc_encrypt(input.data() + at, out.data() + at, len, &key, ivec.data(), enc);
    // The position moves by whole blocks only, as a partial block is not consumed. After a call of
    // 33 bytes the next one starts at 32. ivec belongs to the caller and carries the chain from
    // one call to the next.
    at += len / 16 * 16;
  }
  return out;
}

TEST(QizLcAes, CbcTakesWholeBlocksAndChainsAcrossCalls) {
  // A partial block is neither read nor written and leaves ivec alone;
  // split calls give what one call gives.
  const std::vector<std::vector<std::size_t>> kSplits = {{15}, {33}, {16, 32, 48}, {48, 15, 47, 1}, {0, 96}};
  std::mt19937_64 rng(13);
  const Bytes ivec_before = random_bytes(rng, 16);
  // Six blocks and one byte: the longest split covers 96 bytes, so at least one byte always
  // remains to show that nothing is written beyond the whole blocks.
  const Bytes plaintext = random_bytes(rng, 16 * 6 + 1);
  for (const Backend* backend : aes_backends()) {
    for (int bits : {128, 192, 256}) {
      const Bytes key = random_bytes(rng, static_cast<std::size_t>(bits / 8));
      AES_KEY encrypt_key;
      AES_KEY decrypt_key;
      ASSERT_EQ(backend->set_encrypt_key(key.data(), bits, &encrypt_key), 0);
      ASSERT_EQ(backend->set_decrypt_key(key.data(), bits, &decrypt_key), 0);
      Bytes ciphertext = cbc_by_blocks(*backend, encrypt_key, ivec_before, plaintext);
      // The reference has whole blocks only. The extra byte brings it to the 97 bytes of the
      // plaintext, so that both directions have the same layout and the same untouched tail.
      ciphertext.push_back(0x99);
      for (const auto& split : kSplits) {
        std::size_t done = 0;
        for (std::size_t len : split) {
          // Each length counts for its whole blocks only. The split 48, 15, 47, 1 gives 48 + 0 +
          // 32 + 0 = 80, which leaves 17 bytes untouched.
          done += len / 16 * 16;
        }
        SCOPED_TRACE(std::string(backend->name) + " bits " + std::to_string(bits) + " done " + std::to_string(done));
        const Bytes untouched(plaintext.size() - done, 0x5c);
        // When no whole block was processed, the iv must be as it was. That case needs its own
        // branch, since there is no ciphertext block to step back to.
        const Bytes last_block = done == 0 ? ivec_before
                                           : Bytes(ciphertext.begin() + static_cast<long>(done) - 16,
                                                   ciphertext.begin() + static_cast<long>(done));

        Bytes ivec = ivec_before;
        Bytes out = cbc_calls(*backend, encrypt_key, ivec, plaintext, split, AES_ENCRYPT);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(done)),
                  Bytes(ciphertext.begin(), ciphertext.begin() + static_cast<long>(done)));
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(done), out.end()), untouched);
        EXPECT_EQ(ivec, last_block);

        // Encryption moved ivec on, and decryption of the same chain has to start from the first
        // iv again.
        ivec = ivec_before;
        out = cbc_calls(*backend, decrypt_key, ivec, ciphertext, split, AES_DECRYPT);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(done)),
                  Bytes(plaintext.begin(), plaintext.begin() + static_cast<long>(done)));
        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(done), out.end()), untouched);
        EXPECT_EQ(ivec, last_block);
      }
    }
  }
}

// The ciphertext comes from cbc_by_blocks, so a mistake shared by a back end's own CBC encryption
// and decryption cannot cancel out.
TEST(QizLcAes, CbcDecryptsEveryGroupTailInAndOutOfPlace) {
  // Up to seven blocks covers a lone block and the pairs and triples the
  // back ends decrypt together, with each tail.
  std::mt19937_64 rng(17);
  for (const Backend* backend : aes_backends()) {
    for (int bits : {128, 256}) {
      const Bytes key = random_bytes(rng, static_cast<std::size_t>(bits / 8));
      AES_KEY encrypt_key;
      AES_KEY decrypt_key;
      ASSERT_EQ(backend->set_encrypt_key(key.data(), bits, &encrypt_key), 0);
      ASSERT_EQ(backend->set_decrypt_key(key.data(), bits, &decrypt_key), 0);
      for (std::size_t blocks = 1; blocks <= 7; ++blocks) {
        SCOPED_TRACE(std::string(backend->name) + " bits " + std::to_string(bits) + " blocks " +
                     std::to_string(blocks));
        const Bytes ivec_before = random_bytes(rng, 16);
        const Bytes plaintext = random_bytes(rng, 16 * blocks);
        const Bytes ciphertext = cbc_by_blocks(*backend, encrypt_key, ivec_before, plaintext);
        const Bytes last_block(ciphertext.end() - 16, ciphertext.end());

        Bytes ivec = ivec_before;
        // The extra block guards against a grouped store that runs past a short tail.
        Bytes out(ciphertext.size() + 16, 0x5c);
        backend->cbc_encrypt(ciphertext.data(), out.data(), ciphertext.size(), &decrypt_key, ivec.data(), AES_DECRYPT);
        EXPECT_EQ(Bytes(out.begin(), out.end() - 16), plaintext);
        EXPECT_EQ(Bytes(out.end() - 16, out.end()), Bytes(16, 0x5c));
        EXPECT_EQ(ivec, last_block);

        ivec = ivec_before;
        // Decrypting over the input tests that each group keeps its ciphertext until the XOR is
        // done, and hands its last block on to the next group after that block has been
        // overwritten.
        Bytes in_place = ciphertext;
        backend->cbc_encrypt(in_place.data(), in_place.data(), in_place.size(), &decrypt_key, ivec.data(), AES_DECRYPT);
        EXPECT_EQ(in_place, plaintext);
        EXPECT_EQ(ivec, last_block);
      }
    }
  }
}

// Random data has no published answer, so the portable back end's results stand in as the
// reference. A mistake made by every back end alike would pass here and is left to the
// known-answer tests.
TEST(QizLcAes, EveryBackendMatchesThePortableOne) {
  std::mt19937_64 rng(11);
  const auto backends = aes_backends();
  for (int bits : {128, 192, 256}) {
    for (int trial = 0; trial < 8; ++trial) {
      const Bytes key = random_bytes(rng, static_cast<std::size_t>(bits / 8));
      const Bytes data = random_bytes(rng, 16 * 6);
      const Bytes ivec = random_bytes(rng, 16);
      Bytes reference_ct;
      Bytes reference_pt;
      Bytes reference_ctr;
      Bytes reference_cbc_ct;
      Bytes reference_cbc_pt;
      for (const Backend* backend : backends) {
        SCOPED_TRACE(std::string(backend->name) + " bits " + std::to_string(bits));
        AES_KEY encrypt_key;
        AES_KEY decrypt_key;
        ASSERT_EQ(backend->set_encrypt_key(key.data(), bits, &encrypt_key), 0);
        ASSERT_EQ(backend->set_decrypt_key(key.data(), bits, &decrypt_key), 0);
        Bytes ct(16);
        Bytes pt(16);
        Bytes ctr(data.size());
        backend->encrypt(data.data(), ct.data(), &encrypt_key);
        // Random data is decrypted directly, as every 16-byte block is a valid input to the
        // inverse cipher. The same holds for the CBC decryption below.
        backend->decrypt(data.data(), pt.data(), &decrypt_key);
        backend->ctr32_encrypt_blocks(data.data(), ctr.data(), 6, &encrypt_key, ivec.data());
        Bytes cbc_ct(data.size());
        Bytes cbc_pt(data.size());
        Bytes chain = ivec;
        backend->cbc_encrypt(data.data(), cbc_ct.data(), data.size(), &encrypt_key, chain.data(), AES_ENCRYPT);
        // The call above left its last ciphertext block in chain, so the iv is restored before the
        // other direction.
        chain = ivec;
        backend->cbc_encrypt(data.data(), cbc_pt.data(), data.size(), &decrypt_key, chain.data(), AES_DECRYPT);
        // This relies on aes_backends putting the portable back end first: the first pass fills
        // the references and the later ones compare with them. In another order, a different back
        // end would become the reference.
        if (backend == backends.front()) {
          reference_ct = ct;
          reference_pt = pt;
          reference_ctr = ctr;
          reference_cbc_ct = cbc_ct;
          reference_cbc_pt = cbc_pt;
        } else {
          EXPECT_EQ(ct, reference_ct);
          EXPECT_EQ(pt, reference_pt);
          EXPECT_EQ(ctr, reference_ctr);
          EXPECT_EQ(cbc_ct, reference_cbc_ct);
          EXPECT_EQ(cbc_pt, reference_cbc_pt);
        }
      }
    }
  }
}

}  // namespace
