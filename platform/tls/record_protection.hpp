// Protected TLS 1.3 records (RFC 8446, section 5.2): one direction's AEAD
// key, IV and sequence number; the inner content type and padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/bindings/aead.hpp"
#include "crypto/bindings/secret.hpp"
#include "platform/tls/alert.hpp"
#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/record.hpp"
#include "platform/tls/secret.hpp"

namespace kelvo::platform::tls {

class RecordProtection {
 public:
  enum class Direction { kSeal, kOpen };

  // Keys for `suite` derived from a traffic secret.
  static TlsResult<RecordProtection> create(const CipherSuite& suite, const Secret& traffic_secret,
                                            Direction direction);

  std::uint64_t sequence() const { return sequence_; }

  // Appends one protected record of `content` (at most 2^14 bytes) as `type`,
  // with `padding` zeros after the type.
  TlsResult<void> seal(ContentType type, std::span<const std::uint8_t> content, std::vector<std::uint8_t>& out,
                       std::size_t padding = 0);
  // Opens `record` in place: its content type and content.
  TlsResult<std::pair<ContentType, std::span<std::uint8_t>>> open(const Record& record);

 private:
  using Key = std::variant<crypto::bindings::TlsSealKey, crypto::bindings::TlsOpenKey, crypto::bindings::AeadKey>;

  RecordProtection(Key key, crypto::bindings::SecretBytes iv) : key_(std::move(key)), iv_(std::move(iv)) {}

  const crypto::bindings::AeadOperations& operations() const;
  TlsResult<crypto::bindings::AeadNonce> next_nonce();

  Key key_;
  crypto::bindings::SecretBytes iv_;
  std::uint64_t sequence_ = 0;
};

}  // namespace kelvo::platform::tls
