// HMAC (RFC 2104) for the rest of the program: a key set up once and copied
// for every tag. Failures of the library are fatal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <qiz-lc/hmac.h>

#include "crypto/bindings/digest.hpp"

namespace kelvo::crypto::bindings {

// An owned C HMAC context, zeroed at release. Copies are byte copies.
class LcHmacCtx {
 public:
  LcHmacCtx() { HMAC_CTX_init(&ctx_); }
  ~LcHmacCtx() { HMAC_CTX_cleanup(&ctx_); }
  LcHmacCtx(const LcHmacCtx& other);
  LcHmacCtx& operator=(const LcHmacCtx&) = delete;

  HMAC_CTX* get() { return &ctx_; }

 private:
  HMAC_CTX ctx_;
};

// A finished HMAC: the digest's output length of bytes. Compare tags only
// with CRYPTO_memcmp.
class HmacTag {
 public:
  HmacTag(const std::array<std::uint8_t, kMaxDigestLen>& value, std::size_t length) : value_(value), length_(length) {}

  std::span<const std::uint8_t> bytes() const { return {value_.data(), length_}; }

 private:
  std::array<std::uint8_t, kMaxDigestLen> value_;
  std::size_t length_;
};

// A key of any length, keyed into its context once. Used by one task at a
// time; every sign() works on a copy, so the key signs again and again.
class HmacKey {
 public:
  HmacKey(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> key);

  const DigestAlgorithm& algorithm() const { return *algorithm_; }
  HmacTag sign(std::span<const std::uint8_t> message) const;

 private:
  friend class HmacContext;

  const DigestAlgorithm* algorithm_;
  LcHmacCtx ctx_;
};

// A running HMAC on its own copy of a key's context.
class HmacContext {
 public:
  explicit HmacContext(const HmacKey& key) : algorithm_(key.algorithm_), ctx_(key.ctx_) {}

  void update(std::span<const std::uint8_t> data);
  HmacTag finish() &&;

 private:
  const DigestAlgorithm* algorithm_;
  LcHmacCtx ctx_;
};

}  // namespace kelvo::crypto::bindings
