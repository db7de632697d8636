// The handshake transcript hash. Messages come before the hash is known (the
// ClientHello); a HelloRetryRequest replaces the first ClientHello by its
// hash (RFC 8446, section 4.4.1).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crypto/bindings/digest.hpp"
#include "crypto/bindings/tls/tls_hash.hpp"

namespace kelvo::platform::tls {

class Transcript {
 public:
  void add(std::span<const std::uint8_t> message);
  // Starts hashing with `hash`; what came before is hashed now.
  void select_hash(const crypto::bindings::DigestAlgorithm& hash);
  // After select_hash: the first ClientHello becomes a message_hash message.
  void replace_with_message_hash();
  // The hash of everything so far; select_hash first.
  crypto::bindings::DigestOutput current() const { return context_->fork_finish(); }

  // From now on the messages themselves are kept too, until dropped.
  void keep_messages() { keeping_ = true; }
  void drop_messages();
  std::span<const std::uint8_t> messages() const { return kept_; }

 private:
  bool keeping_ = false;
  std::vector<std::uint8_t> kept_;
  std::vector<std::uint8_t> pending_;
  std::unique_ptr<crypto::bindings::tls_hash::Context> context_;
};

}  // namespace kelvo::platform::tls
