// SHA-256 in hexadecimal, with the examples of FIPS 180-2 (appendix B).
#include "crypto/bindings/digest.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace kelvo::crypto::bindings::digest {
namespace {

TEST(Sha256Hex, MatchesThePublishedExamplesInLowerCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [message, hex] : cases) {
    EXPECT_EQ(sha256_hex(message), hex) << message;
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())), hex);
  }
}

}  // namespace
}  // namespace kelvo::crypto::bindings::digest
