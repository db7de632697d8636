// Every digest against Botan's on random messages of 0 to 10000 bytes (and
// the lengths around every block and rate boundary), in one call and in
// random pieces; the Keccak permutations against Botan's.
#include <algorithm>
#include <random>
#include <string>

#include <botan/hash.h>
#include <botan/sha3.h>
#include <gtest/gtest.h>
#include <qiz-lc/digest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/digest/tests/digest_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/keccak_rounds.hpp"
#include "crypto/testing/random.hpp"

namespace qiz::lc::digest_testing {
namespace {

using kelvo::crypto::testing::random_bytes;

Bytes botan_digest(const std::string& name, const Bytes& message) {
  const auto hash = Botan::HashFunction::create_or_throw(name);
  hash->update(message.data(), message.size());
  const auto out = hash->final();
  return Bytes(out.begin(), out.end());
}

struct Peer {
  const char* name;  // Botan's; SHAKE takes the output bits in parentheses
  const EVP_MD* (*md)();
};

// Botan 2 has no SHA-512/224; its known answers come from NIST alone.
const Peer kPeers[] = {
    {"MD4", EVP_md4},
    {"MD5", EVP_md5},
    {"RIPEMD-160", EVP_ripemd160},
    {"SHA-1", EVP_sha1},
    {"SHA-224", EVP_sha224},
    {"SHA-256", EVP_sha256},
    {"SHA-384", EVP_sha384},
    {"SHA-512", EVP_sha512},
    {"SHA-512-256", EVP_sha512_256},
    {"SHA-3(224)", EVP_sha3_224},
    {"SHA-3(256)", EVP_sha3_256},
    {"SHA-3(384)", EVP_sha3_384},
    {"SHA-3(512)", EVP_sha3_512},
    {"Keccak-1600(256)", EVP_keccak_256},
    {"SHAKE-128", EVP_shake128},
    {"SHAKE-256", EVP_shake256},
    {"MD5+SHA-1", EVP_md5_sha1},
};

Bytes peer_digest(const Peer& peer, const Bytes& message, std::size_t xof_len) {
  const std::string name = peer.name;
  if (name == "MD5+SHA-1") {
    Bytes out = botan_digest("MD5", message);
    const Bytes sha1 = botan_digest("SHA-1", message);
    out.insert(out.end(), sha1.begin(), sha1.end());
    return out;
  }
  if (name.starts_with("SHAKE")) {
    return botan_digest(name + "(" + std::to_string(8 * xof_len) + ")", message);
  }
  return botan_digest(name, message);
}

std::vector<std::size_t> lengths(std::mt19937_64& rng) {
  // Around the 64- and 128-byte blocks and the Keccak rates (72 to 168).
  std::vector<std::size_t> out = {0,   1,   55,  56,  63,  64,  65,  71,  72,  103, 104, 111,
                                  112, 127, 128, 129, 135, 136, 143, 144, 167, 168, 169, 10000};
  std::uniform_int_distribution<std::size_t> any(0, 10000);
  for (int i = 0; i < 60; ++i) {
    out.push_back(any(rng));
  }
  return out;
}

TEST(QizLcDigestBotan, EveryDigestAgreesOnRandomMessages) {
  std::mt19937_64 rng(0xb07a);
  for (const Peer& peer : kPeers) {
    SCOPED_TRACE(peer.name);
    const EVP_MD* md = peer.md();
    for (const std::size_t len : lengths(rng)) {
      const Bytes message = random_bytes(rng, len);
      const std::size_t xof_len = 1 + rng() % 400;
      const Bytes expected = peer_digest(peer, message, xof_len);
      ASSERT_EQ(one_shot(md, message, xof_len), expected) << "length " << len;
      std::vector<std::size_t> cuts = {rng() % (len + 1), rng() % (len + 1), rng() % (len + 1)};
      std::sort(cuts.begin(), cuts.end());
      ASSERT_EQ(in_pieces(md, message, cuts, xof_len), expected) << "length " << len;
    }
  }
}

TEST(QizLcDigestBotan, KeccakPermutationsAgree) {
  std::mt19937_64 rng(0x5ca1e);
  for (int trial = 0; trial < 100; ++trial) {
    std::uint64_t expected[25];
    for (auto& lane : expected) {
      lane = rng();
    }
    std::uint64_t plain[25];
    std::uint64_t tuned[25];
    std::copy(std::begin(expected), std::end(expected), plain);
    std::copy(std::begin(expected), std::end(expected), tuned);
    Botan::SHA_3::permute(expected);
    sha::keccak_f1600_plain(plain);
    sha::keccak_f1600_tuned(tuned, sha::keccak::kRoundConstants);
    ASSERT_TRUE(std::equal(std::begin(expected), std::end(expected), plain));
    ASSERT_TRUE(std::equal(std::begin(expected), std::end(expected), tuned));
  }
}

}  // namespace
}  // namespace qiz::lc::digest_testing
