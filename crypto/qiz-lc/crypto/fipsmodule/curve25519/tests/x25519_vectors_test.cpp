// X25519 against published vectors: the python3-cryptography-vectors file
// asymmetric/X25519/rfc7748.txt, Wycheproof's x25519_test.json, and RFC 7748's
// iterated test and Diffie-Hellman example as typed into
// rfc7748_iterated.txt and rfc7748_diffie_hellman.txt beside this file.
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <qiz-lc/curve25519.h>

#include "build_paths.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/vector_files.hpp"
#include "crypto/testing/wycheproof.hpp"

namespace {

using namespace kelvo::crypto::testing;
using Key = std::array<std::uint8_t, 32>;

// A wrong length is reported but does not stop the test. The copy is limited to the shorter size,
// so a short value is padded with zeros and a long one cut, without reading or writing out of
// range.
Key key(const Bytes& bytes) {
  Key out{};
  EXPECT_EQ(bytes.size(), out.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

std::vector<VectorRecord> local_vectors(const char* name, const VectorSchema& schema) {
  std::ifstream in(std::filesystem::path(kelvo::build_paths::kCurve25519TestsDir) / name);
  std::stringstream text;
  // A file that could not be opened raises no exception here; it just leaves the text empty.
  text << in.rdbuf();
  auto records = parse_vectors(text.str(), schema);
  EXPECT_TRUE(records.has_value()) << name << ": " << records.error();
  EXPECT_FALSE(records->empty()) << name;
  // On a parse error the callers get an empty list and their loops do nothing; the expectation
  // recorded above is what fails the test.
  return records.value_or(std::vector<VectorRecord>{});
}

TEST(QizLcX25519Vectors, Rfc7748FileOfThePublishedVectors) {
  const auto records =
      load_vectors("asymmetric/X25519/rfc7748.txt", {{"COUNT", "INPUT_SCALAR", "INPUT_U", "OUTPUT_U"}, {}, {}, {}});
  ASSERT_TRUE(records.has_value()) << records.error();
  // Pins the number of records, so a shortened file cannot pass by running fewer cases.
  ASSERT_EQ(records->size(), 3u);
  for (const VectorRecord& record : *records) {
    SCOPED_TRACE(record.line);
    Key out;
    ASSERT_EQ(X25519(out.data(), key(record.bytes("INPUT_SCALAR")).data(), key(record.bytes("INPUT_U")).data()), 1);
    EXPECT_EQ(out, key(record.bytes("OUTPUT_U")));
  }
}

TEST(QizLcX25519Vectors, Rfc7748IteratedTest) {
  for (const VectorRecord& record : local_vectors("rfc7748_iterated.txt", {{"ITERATIONS", "OUTPUT"}, {}, {}, {}})) {
    SCOPED_TRACE(record.line);
    // Scalar and u-coordinate both start as the little-endian value 9.
    Key k{9}, u{9};
    for (std::uint64_t i = 0; i < record.number("ITERATIONS"); ++i) {
      Key r;
      X25519(r.data(), k.data(), u.data());
      // The order matters: u must take the old scalar before k receives the result. After the
      // first round u is 9 and k is X25519(9, 9). The separate r keeps the inputs intact during
      // the call.
      u = k;
      k = r;
    }
    EXPECT_EQ(k, key(record.bytes("OUTPUT")));
  }
}

TEST(QizLcX25519Vectors, Rfc7748DiffieHellmanExample) {
  for (const VectorRecord& record :
       local_vectors("rfc7748_diffie_hellman.txt",
                     {{"ALICE_PRIVATE", "ALICE_PUBLIC", "BOB_PRIVATE", "BOB_PUBLIC", "SHARED"}, {}, {}, {}})) {
    const Key alice = key(record.bytes("ALICE_PRIVATE")), bob = key(record.bytes("BOB_PRIVATE"));
    Key alice_public, bob_public, alice_shared, bob_shared;
    X25519_public_from_private(alice_public.data(), alice.data());
    X25519_public_from_private(bob_public.data(), bob.data());
    EXPECT_EQ(alice_public, key(record.bytes("ALICE_PUBLIC")));
    EXPECT_EQ(bob_public, key(record.bytes("BOB_PUBLIC")));
    // Each side uses the public value computed above rather than the one in the file, so the whole
    // exchange is run from the two private keys.
    EXPECT_EQ(X25519(alice_shared.data(), alice.data(), bob_public.data()), 1);
    EXPECT_EQ(X25519(bob_shared.data(), bob.data(), alice_public.data()), 1);
    EXPECT_EQ(alice_shared, key(record.bytes("SHARED")));
    EXPECT_EQ(bob_shared, key(record.bytes("SHARED")));
  }
}

// Every case, "acceptable" ones included, has its expected secret; an all-zero
// secret is reported by a 0 result.
TEST(QizLcX25519Vectors, WycheproofSharedSecrets) {
  const auto tests = load_wycheproof("x25519_test.json");
  // Stops here on a load failure, because the loop dereferences the result.
  ASSERT_TRUE(tests.has_value()) << tests.error();
  const Key zeros{};
  for (const WycheproofTest& test : *tests) {
    SCOPED_TRACE(test.id);
    const Key expected = key(test.bytes("shared"));
    Key out;
    const int result = X25519(out.data(), key(test.bytes("private")).data(), key(test.bytes("public")).data());
    // The bytes are checked even when X25519 returns 0, so the all-zero secret must have been
    // written to the output.
    EXPECT_EQ(out, expected);
    // The expected return value follows from the secret alone, not from the verdict that
    // Wycheproof gives the case.
    EXPECT_EQ(result, expected == zeros ? 0 : 1);
  }
}

}  // namespace
