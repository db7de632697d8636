// HMAC for the tests: through the library's context, and RFC 2104's formula
// written out over the library's one-shot digest.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <qiz-lc/digest.h>

#include "crypto/testing/hex.hpp"

namespace qiz::lc::hmac_testing {

using kelvo::crypto::testing::Bytes;

// Keys a fresh context, feeds message in pieces ending at the given offsets
// and then the rest, and finishes; fails the running test on a 0 return.
Bytes hmac(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
           const std::vector<std::size_t>& cuts = {});

// H((K ^ opad) || H((K ^ ipad) || message)), K the key (or its digest when
// longer than a block) padded with zeros to a block.
Bytes hmac_formula(const EVP_MD* md, std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace qiz::lc::hmac_testing
