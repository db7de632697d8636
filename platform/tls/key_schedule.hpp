// The TLS 1.3 key schedule without pre-shared keys (RFC 8446, section 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/bindings/hkdf.hpp"
#include "platform/tls/secret.hpp"

namespace kelvo::platform::tls {

// HKDF-Expand-Label(secret, label, context, out.size()) into out.
void expand_label(const crypto::bindings::DigestAlgorithm& hash, std::span<const std::uint8_t> secret,
                  std::string_view label, std::span<const std::uint8_t> context, std::span<std::uint8_t> out);

// Derive-Secret, given the transcript's hash.
Secret derive_secret(const crypto::bindings::HkdfPrk& secret, std::string_view label,
                     std::span<const std::uint8_t> transcript_hash);

// The secret after this one (KeyUpdate).
Secret next_traffic_secret(const crypto::bindings::DigestAlgorithm& hash, const Secret& secret);

// The key of the Finished message sent under base_secret.
Secret finished_key(const crypto::bindings::DigestAlgorithm& hash, const Secret& base_secret);

struct TrafficSecrets {
  Secret client;
  Secret server;
};

// Early secret at construction, then the handshake secret, then the master
// secret; each stage's secret replaces the last.
class KeySchedule {
 public:
  explicit KeySchedule(const crypto::bindings::DigestAlgorithm& hash);

  // Early -> handshake secret with the (EC)DHE shared secret.
  void add_shared_secret(std::span<const std::uint8_t> shared_secret);
  // Handshake -> master secret.
  void add_zero_secret();
  // "c hs traffic"/"s hs traffic" at the handshake stage, "c ap traffic"/
  // "s ap traffic" at the master stage, over ClientHello...ServerHello and
  // ClientHello...server Finished respectively.
  TrafficSecrets traffic_secrets(std::span<const std::uint8_t> transcript_hash) const;

 private:
  void extract_next(std::span<const std::uint8_t> input);

  const crypto::bindings::DigestAlgorithm* hash_;
  crypto::bindings::HkdfPrk current_;
  bool master_ = false;
};

}  // namespace kelvo::platform::tls
