// NIST AESAVS known answers (ECB and CBC: GFSbox, KeySbox, VarKey, VarTxt,
// MMT) in both directions and the RFC 3686 counter-mode vectors, through
// every reachable back end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/aes/tests/aes_backends.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/vector_files.hpp"

namespace {

using kelvo::crypto::testing::aes_backends;
using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::load_vectors;
using kelvo::crypto::testing::VectorRecord;
using kelvo::crypto::testing::VectorSchema;
using qiz::lc::aes::Backend;

// Reports a failed load or an empty file as a test failure, yet still returns a vector, so callers
// can loop over the result without a check of their own. The emptiness test is needed because a
// loop over no records would otherwise pass without comparing anything. The error text is read
// only when the first expectation fails, which is when there is an error to read.
std::vector<VectorRecord> load(const std::string& path, const VectorSchema& schema) {
  auto records = load_vectors("ciphers/AES/" + path, schema);
  EXPECT_TRUE(records.has_value()) << records.error();
  EXPECT_FALSE(records.value_or(std::vector<VectorRecord>{}).empty()) << path;
  return records.value_or(std::vector<VectorRecord>{});
}

// The set-up routines take the length in bits, so a 24-byte key gives 192.
int key_bits(const Bytes& key) { return static_cast<int>(8 * key.size()); }

// The parameter is the part of the file name after the mode, such as GFSbox128, which the test
// turns into ECB/ECBGFSbox128.rsp.
class QizLcAesEcbKat : public testing::TestWithParam<std::string> {};

TEST_P(QizLcAesEcbKat, EveryBackendGivesTheKnownAnswers) {
  const VectorSchema schema{{"COUNT", "KEY", "PLAINTEXT", "CIPHERTEXT"}, {}, {}, {}};
  const auto records = load("ECB/ECB" + GetParam() + ".rsp", schema);
  for (const Backend* backend : aes_backends()) {
    for (const VectorRecord& record : records) {
      SCOPED_TRACE(std::string(backend->name) + " line " + std::to_string(record.line));
      const Bytes key = record.bytes("KEY");
      const Bytes plaintext = record.bytes("PLAINTEXT");
      const Bytes ciphertext = record.bytes("CIPHERTEXT");
      // The loops below step by 16 up to the size of the output, so a length such as 20 would make
      // the second block run past the buffers. The assertion stops the test before that.
      ASSERT_EQ(plaintext.size() % 16, 0u);
      AES_KEY schedule;
      Bytes out(plaintext.size());
      // The section of the record picks both the schedule and the direction. A section that names
      // neither direction stops the test and is not taken for decryption.
      if (record.section.contains("ENCRYPT")) {
        ASSERT_EQ(backend->set_encrypt_key(key.data(), key_bits(key), &schedule), 0);
        // ECB treats each block by itself, so one schedule and repeated single-block calls cover
        // records of several blocks.
        for (std::size_t i = 0; i < out.size(); i += 16) {
          backend->encrypt(plaintext.data() + i, out.data() + i, &schedule);
        }
        EXPECT_EQ(out, ciphertext);
      } else {
        ASSERT_TRUE(record.section.contains("DECRYPT"));
        ASSERT_EQ(backend->set_decrypt_key(key.data(), key_bits(key), &schedule), 0);
        for (std::size_t i = 0; i < out.size(); i += 16) {
          backend->decrypt(ciphertext.data() + i, out.data() + i, &schedule);
        }
        EXPECT_EQ(out, plaintext);
      }
    }
  }
}

// CBC in both directions, out of place and in place (MMT's records run from
// one to ten blocks, so every grouping of the back ends is met), and the iv
// left at the last ciphertext block.
class QizLcAesCbcKat : public testing::TestWithParam<std::string> {};

TEST_P(QizLcAesCbcKat, EveryBackendGivesTheKnownAnswers) {
  const VectorSchema schema{{"COUNT", "KEY", "IV", "PLAINTEXT", "CIPHERTEXT"}, {}, {}, {}};
  const auto records = load("CBC/CBC" + GetParam() + ".rsp", schema);
  for (const Backend* backend : aes_backends()) {
    for (const VectorRecord& record : records) {
      SCOPED_TRACE(std::string(backend->name) + " line " + std::to_string(record.line));
      const Bytes key = record.bytes("KEY");
      const Bytes plaintext = record.bytes("PLAINTEXT");
      const Bytes ciphertext = record.bytes("CIPHERTEXT");
      ASSERT_EQ(plaintext.size() % 16, 0u);
      const bool encrypt = record.section.contains("ENCRYPT");
      ASSERT_TRUE(encrypt || record.section.contains("DECRYPT"));
      AES_KEY schedule;
      // The schedule has to match the enc value passed later, because a back end may keep
      // different round keys for each direction.
      ASSERT_EQ((encrypt ? backend->set_encrypt_key : backend->set_decrypt_key)(key.data(), key_bits(key), &schedule),
                0);
      const Bytes& input = encrypt ? plaintext : ciphertext;
      const Bytes& expected = encrypt ? ciphertext : plaintext;
      // The chain value is ciphertext in both directions, so the same expected iv serves
      // encryption and decryption. Taking it from the end needs a record of at least one block.
      const Bytes last_block(ciphertext.end() - 16, ciphertext.end());
      const int enc = encrypt ? AES_ENCRYPT : AES_DECRYPT;

      Bytes ivec = record.bytes("IV");
      Bytes out(input.size());
      backend->cbc_encrypt(input.data(), out.data(), input.size(), &schedule, ivec.data(), enc);
      EXPECT_EQ(out, expected);
      EXPECT_EQ(ivec, last_block);

      // The first call moved ivec on to the last ciphertext block, so the iv is read afresh.
      // In-place decryption is the harder case: block j needs ciphertext block j - 1, which must
      // be kept before plaintext overwrites it.
      ivec = record.bytes("IV");
      Bytes in_place = input;
      backend->cbc_encrypt(in_place.data(), in_place.data(), in_place.size(), &schedule, ivec.data(), enc);
      EXPECT_EQ(in_place, expected);
      EXPECT_EQ(ivec, last_block);
    }
  }
}

// Five kinds by three key sizes give fifteen names, GFSbox128 to MMT256. They serve as file names
// and as test names.
std::vector<std::string> cavp_files() {
  std::vector<std::string> out;
  for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
    for (const char* bits : {"128", "192", "256"}) {
      out.push_back(std::string(kind) + bits);
    }
  }
  return out;
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so a new entry in
// cavp_files must keep to them. The name then shows which file failed, where the default would be
// an index.
std::string file_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

// Both suites can use the prefix Files, since a prefix has to be unique only within its own suite.
INSTANTIATE_TEST_SUITE_P(Files, QizLcAesEcbKat, testing::ValuesIn(cavp_files()), file_name);
INSTANTIATE_TEST_SUITE_P(Files, QizLcAesCbcKat, testing::ValuesIn(cavp_files()), file_name);

TEST(QizLcAesCtrKat, Rfc3686VectorsInEveryBackend) {
  const VectorSchema schema{{"COUNT", "KEY", "IV", "PLAINTEXT", "CIPHERTEXT"}, {}, {}, {}};
  for (const char* bits : {"128", "192", "256"}) {
    const auto records = load(std::string("CTR/aes-") + bits + "-ctr.txt", schema);
    for (const Backend* backend : aes_backends()) {
      for (const VectorRecord& record : records) {
        SCOPED_TRACE(std::string(backend->name) + " aes-" + bits + " line " + std::to_string(record.line));
        const Bytes key = record.bytes("KEY");
        const Bytes plaintext = record.bytes("PLAINTEXT");
        AES_KEY schedule;
        ASSERT_EQ(backend->set_encrypt_key(key.data(), key_bits(key), &schedule), 0);
        // Whole blocks through the counter routine, a partial last block
        // from one more keystream block.
        const std::size_t blocks = (plaintext.size() + 15) / 16;
        // For 36 bytes of plaintext, blocks is (36 + 15) / 16 = 3, the padded input has 48 bytes
        // and the output is cut back to 36. The value of the padding does not matter, because the
        // bytes it affects are the ones cut off.
        Bytes padded = plaintext;
        padded.resize(16 * blocks);
        Bytes out(padded.size());
        // The IV field is used as the whole first counter block, so it must hold all 16 bytes,
        // with the starting counter in the last four.
        backend->ctr32_encrypt_blocks(padded.data(), out.data(), blocks, &schedule, record.bytes("IV").data());
        out.resize(plaintext.size());
        EXPECT_EQ(out, record.bytes("CIPHERTEXT"));
      }
    }
  }
}

}  // namespace
