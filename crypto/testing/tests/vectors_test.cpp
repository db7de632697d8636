#include <gtest/gtest.h>

#include "crypto/testing/vectors.hpp"

namespace kelvo::crypto::testing {
namespace {

const VectorSchema kGcm{{"Count", "Key", "IV", "CT", "AAD", "Tag"}, {"PT"}, {"FAIL"}, {}};

TEST(CryptoTestingVectors, ReadsSectionsRecordsAndFlags) {
  const char* text =
      "# CAVS 14.0\r\n"
      "\r\n"
      "[Keylen = 128]\r\n"
      "[IVlen = 96]\r\n"
      "\r\n"
      "Count = 0\r\n"
      "Key = 00ff\r\n"
      "IV = 01\r\n"
      "CT = \r\n"
      "AAD = \r\n"
      "Tag = 72ac\r\n"
      "PT = \r\n"
      "\r\n"
      "Count = 1\n"
      "Key = 11\n"
      "IV = 02\n"
      "CT = aa\n"
      "AAD = bb\n"
      "Tag = cc\n"
      "FAIL\n"
      "[Keylen = 256]\n"
      "[ENCRYPT]\n"
      "Count = 2\n"
      "Key = 22\n"
      "IV = 03\n"
      "CT = \n"
      "AAD = \n"
      "Tag = dd\n";
  const auto records = parse_vectors(text, kGcm);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  const auto& first = (*records)[0];
  EXPECT_EQ(first.section, (std::map<std::string, std::string>{{"Keylen", "128"}, {"IVlen", "96"}}));
  EXPECT_EQ(first.number("Count"), 0u);
  EXPECT_EQ(first.bytes("Key"), (Bytes{0x00, 0xff}));
  EXPECT_EQ(first.bytes("CT"), Bytes{});
  EXPECT_TRUE(first.has("PT"));
  EXPECT_FALSE(first.flag("FAIL"));
  EXPECT_EQ(first.line, 6);
  EXPECT_TRUE((*records)[1].flag("FAIL"));
  EXPECT_FALSE((*records)[1].has("PT"));
  // A header after records starts a new section.
  EXPECT_EQ((*records)[2].section, (std::map<std::string, std::string>{{"Keylen", "256"}, {"ENCRYPT", ""}}));
}

TEST(CryptoTestingVectors, RefusesWhatTheSchemaDoesNotAllow) {
  const VectorSchema schema{{"Len", "Msg", "MD"}, {}, {}, {}};
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Len = 0\nMsg = 00\n", "lacks MD"},
      {"Len = 0\nMsg = 00\nMD = 11\nSeed = 22\n", "unknown key Seed"},
      {"Len = 0\nLen = 8\nMsg = 00\nMD = 11\n", "duplicate key Len"},
      {"Len = 0\nMsg = 00\nMD = 11\nFAIL\n", "unexpected line \"FAIL\""},
      {"[L = 32\nLen = 0\nMsg = 00\nMD = 11\n", "unterminated section header"},
      {"[]\n", "empty section header"},
      {"= 5\n", "line without a key"},
  };
  for (const Case& c : cases) {
    const auto records = parse_vectors(c.text, schema);
    ASSERT_FALSE(records.has_value()) << c.text;
    EXPECT_NE(records.error().find(c.error), std::string::npos) << records.error();
  }
}

TEST(CryptoTestingVectors, RecordStartKeyAllowsBlankLinesInsideRecords) {
  const char* text =
      "COUNT = 1\n"
      "Hash = SHA-256\n"
      "L    = 42\n"
      "\n"
      "OKM  = 3cb2\n"
      "\n"
      "COUNT = 2\n"
      "Hash = SHA-256\n"
      "L = 82\n"
      "OKM = b11e\n";
  const VectorSchema schema{{"COUNT", "Hash", "L", "OKM"}, {}, {}, "COUNT"};
  const auto records = parse_vectors(text, schema);
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].number("L"), 42u);
  EXPECT_EQ((*records)[0].bytes("OKM"), (Bytes{0x3c, 0xb2}));
  EXPECT_EQ((*records)[1].text("Hash"), "SHA-256");

  const VectorSchema blank_separated{{"COUNT", "Hash", "L", "OKM"}, {}, {}, {}};
  EXPECT_FALSE(parse_vectors(text, blank_separated).has_value());
}

}  // namespace
}  // namespace kelvo::crypto::testing
