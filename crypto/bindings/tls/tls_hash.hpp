// The TLS client's hashing: transcript hashes over the digest context, each
// running context in its own heap object.
#pragma once

#include <memory>
#include <span>

#include "crypto/bindings/digest.hpp"

namespace kelvo::crypto::bindings::tls_hash {

class Context {
 public:
  explicit Context(DigestContext context) : context_(std::move(context)) {}

  const DigestAlgorithm& algorithm() const { return context_.algorithm(); }
  void update(std::span<const std::uint8_t> data) { context_.update(data); }
  DigestOutput finish() && { return std::move(context_).finish(); }
  // An independent copy that carries on from here.
  std::unique_ptr<Context> fork() const { return std::make_unique<Context>(context_.clone()); }
  // The digest so far; this context keeps running.
  DigestOutput fork_finish() const { return context_.finish_copy(); }

 private:
  DigestContext context_;
};

std::unique_ptr<Context> start(const DigestAlgorithm& algorithm);
DigestOutput hash(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> data);

}  // namespace kelvo::crypto::bindings::tls_hash
