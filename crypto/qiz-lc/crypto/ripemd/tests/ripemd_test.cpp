// RIPEMD-160: the test vectors its designers publish.
#include <gtest/gtest.h>
#include <qiz-lc/ripemd.h>

#include "crypto/testing/vector_files.hpp"

namespace {

using namespace kelvo::crypto::testing;

TEST(QizLcRipemd160, DesignersVectors) {
  const auto records = load_vectors("hashes/ripemd160/ripevectors.txt", {{"Len", "Msg", "MD"}, {}, {}, {}});
  ASSERT_TRUE(records.has_value()) << records.error();
  ASSERT_EQ(records->size(), 8u);
  for (const auto& record : *records) {
    Bytes message = record.bytes("Msg");
    message.resize(record.number("Len") / 8);
    RIPEMD160_CTX ctx;
    ASSERT_EQ(RIPEMD160_Init(&ctx), 1);
    // Split once, so the longer messages also cross the buffer.
    ASSERT_EQ(RIPEMD160_Update(&ctx, message.data(), message.size() / 2), 1);
    ASSERT_EQ(RIPEMD160_Update(&ctx, message.data() + message.size() / 2, message.size() - message.size() / 2), 1);
    Bytes out(RIPEMD160_DIGEST_LENGTH);
    ASSERT_EQ(RIPEMD160_Final(out.data(), &ctx), 1);
    EXPECT_EQ(out, record.bytes("MD")) << "line " << record.line;
  }
}

}  // namespace
