// NIST AESAVS known answers (ECB: GFSbox, KeySbox, VarKey, VarTxt, MMT) in
// both directions and the RFC 3686 counter-mode vectors, through every
// reachable back end.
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

std::vector<VectorRecord> load(const std::string& path, const VectorSchema& schema) {
  auto records = load_vectors("ciphers/AES/" + path, schema);
  EXPECT_TRUE(records.has_value()) << records.error();
  EXPECT_FALSE(records.value_or(std::vector<VectorRecord>{}).empty()) << path;
  return records.value_or(std::vector<VectorRecord>{});
}

int key_bits(const Bytes& key) { return static_cast<int>(8 * key.size()); }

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
      ASSERT_EQ(plaintext.size() % 16, 0u);
      AES_KEY schedule;
      Bytes out(plaintext.size());
      if (record.section.contains("ENCRYPT")) {
        ASSERT_EQ(backend->set_encrypt_key(key.data(), key_bits(key), &schedule), 0);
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

std::vector<std::string> ecb_files() {
  std::vector<std::string> out;
  for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
    for (const char* bits : {"128", "192", "256"}) {
      out.push_back(std::string(kind) + bits);
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Files, QizLcAesEcbKat, testing::ValuesIn(ecb_files()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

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
        Bytes padded = plaintext;
        padded.resize(16 * blocks);
        Bytes out(padded.size());
        backend->ctr32_encrypt_blocks(padded.data(), out.data(), blocks, &schedule, record.bytes("IV").data());
        out.resize(plaintext.size());
        EXPECT_EQ(out, record.bytes("CIPHERTEXT"));
      }
    }
  }
}

}  // namespace
