#include <gtest/gtest.h>

#include "crypto/testing/vector_files.hpp"

namespace kelvo::crypto::testing {
namespace {

TEST(CryptoTestingVectorFiles, ReadsANistCavpFile) {
  const auto records = load_vectors("hashes/SHA2/SHA256ShortMsg.rsp", {{"Len", "Msg", "MD"}, {}, {}, {}});
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 65u);  // 0 to 512 bits in bytes
  const auto& empty = records->front();
  EXPECT_EQ(empty.section.at("L"), "32");
  EXPECT_EQ(empty.number("Len"), 0u);
  EXPECT_EQ(encode_hex(empty.bytes("MD")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(records->back().number("Len"), 512u);
}

TEST(CryptoTestingVectorFiles, ReadsAnRfcFileInTheSameForm) {
  const auto records = load_vectors("KDF/rfc-5869-HKDF-SHA256.txt",
                                    {{"COUNT", "Hash", "IKM", "salt", "info", "L", "PRK", "OKM"}, {}, {}, "COUNT"});
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[1].number("L"), 82u);
  EXPECT_EQ((*records)[2].bytes("salt"), Bytes{});
}

TEST(CryptoTestingVectorFiles, MissingFileIsAnError) {
  const auto records = load_vectors("hashes/SHA2/none.rsp", {});
  ASSERT_FALSE(records.has_value());
  EXPECT_NE(records.error().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::crypto::testing
