/*
 * Feeds handshake messages into a running hash. Messages added before a hash is selected wait in a
 * buffer, which select_hash then hashes in one go; from there on each message is hashed as it
 * arrives.
 */
#include "platform/tls/transcript.hpp"

#include "platform/tls/messages.hpp"

namespace kelvo::platform::tls {

void Transcript::add(std::span<const std::uint8_t> message) {
  if (keeping_) kept_.insert(kept_.end(), message.begin(), message.end());
  if (context_) {
    context_->update(message);
  } else {
    pending_.insert(pending_.end(), message.begin(), message.end());
  }
}

void Transcript::drop_messages() {
  keeping_ = false;
  kept_ = {};
}

void Transcript::select_hash(const crypto::bindings::DigestAlgorithm& hash) {
  context_ = crypto::bindings::tls_hash::start(hash);
  context_->update(pending_);
  pending_.clear();
}

void Transcript::replace_with_message_hash() {
  const auto first_hello = context_->fork_finish();
  context_ = crypto::bindings::tls_hash::start(first_hello.algorithm());
  const auto length = first_hello.bytes().size();
  // A handshake header is a type byte and a 24-bit length; a digest's length fits the last byte,
  // so 32 bytes give 00 00 20.
  const std::uint8_t header[] = {static_cast<std::uint8_t>(HandshakeType::kMessageHash), 0, 0,
                                 static_cast<std::uint8_t>(length)};
  context_->update(header);
  context_->update(first_hello.bytes());
}

}  // namespace kelvo::platform::tls
