/*
 * Runs digest strings through parse_digest and compares either the returned algorithm name or the
 * full error text with the expected string. The error texts also show the order of the checks: the
 * colon first, then the algorithm, then the encoded part.
 */
#include "registry/digest.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::registry {
namespace {

struct DigestCase {
  std::string digest;
  std::string expected;  // the algorithm, or the error's display text
};

// The split is at the first colon. With 31 characters, a colon and 32 more, the encoded part has
// the right length of 64 and is refused for the colon alone; the row ending in ?# is likewise 62 +
// 2 characters. The length belongs to the algorithm, so 64 hex digits fail under sha512.
TEST(RegistryDigest, AcceptsSha256AndSha512InLowerCaseHexOnly) {
  const std::string hex64(64, 'a');
  // Uses both ends of the accepted hex alphabet, 0 and f.
  const std::string hex128 = std::string(64, '0') + std::string(64, 'f');
  const std::vector<DigestCase> cases{
      {"sha256:" + hex64, "sha256"},
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "sha256"},
      {"sha512:" + hex128, "sha512"},
      {"sha256" + hex64, "parse error: missing algorithm in digest: sha256" + hex64},
      {"", "parse error: missing algorithm in digest: "},
      {"sha384:" + std::string(96, 'a'), "parse error: unsupported digest algorithm: sha384"},
      {"SHA256:" + hex64, "parse error: unsupported digest algorithm: SHA256"},
      {":" + hex64, "parse error: unsupported digest algorithm: "},
      {"sha256:" + std::string(64, 'A'),
       "parse error: sha256 encoded portion must be 64 lowercase hex chars, got: " + std::string(64, 'A')},
      {"sha256:" + std::string(63, 'a'),
       "parse error: sha256 encoded portion must be 64 lowercase hex chars, got: " + std::string(63, 'a')},
      {"sha256:" + hex64 + "0", "parse error: sha256 encoded portion must be 64 lowercase hex chars, got: " + hex64 + "0"},
      {"sha512:" + hex64, "parse error: sha512 encoded portion must be 128 lowercase hex chars, got: " + hex64},
      {"sha256:../x", "parse error: sha256 encoded portion must be 64 lowercase hex chars, got: ../x"},
      {"sha256:" + std::string(62, 'a') + "?#",
       "parse error: sha256 encoded portion must be 64 lowercase hex chars, got: " + std::string(62, 'a') + "?#"},
      {"sha256:" + std::string(31, 'a') + ":" + std::string(32, 'a'),
       "parse error: sha256 encoded portion must be 64 lowercase hex chars, got: " + std::string(31, 'a') + ":" +
           std::string(32, 'a')},
  };
  for (const auto& row : cases) {
    const auto parsed = parse_digest(row.digest);
    // Success and failure share one string column, which is unambiguous because each error text
    // starts with "parse error: ".
    EXPECT_EQ(parsed ? std::string(*parsed) : parsed.error().to_string(), row.expected) << row.digest;
  }
}

}  // namespace
}  // namespace kelvo::registry
