// Digests through the generic layer for the digest tests: one call, or fed
// in pieces through a context.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <qiz-lc/digest.h>

#include "crypto/testing/hex.hpp"

namespace qiz::lc::digest_testing {

using kelvo::crypto::testing::Bytes;

// The context is cleaned up on every path.
class Context {
 public:
  Context() { EVP_MD_CTX_init(&ctx_); }
  ~Context() { EVP_MD_CTX_cleanup(&ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  EVP_MD_CTX* get() { return &ctx_; }

 private:
  EVP_MD_CTX ctx_;
};

// xof_len is the output length of an extendable-output function and is
// ignored for the others. Both fail the running test on a 0 return.
Bytes one_shot(const EVP_MD* md, std::span<const std::uint8_t> message, std::size_t xof_len = 0);
// Feeds message in pieces ending at the given offsets, then the rest.
Bytes in_pieces(const EVP_MD* md, std::span<const std::uint8_t> message, const std::vector<std::size_t>& cuts,
                std::size_t xof_len = 0);
// Finishes a context already holding md.
Bytes finish(EVP_MD_CTX* ctx, std::size_t xof_len = 0);

}  // namespace qiz::lc::digest_testing
