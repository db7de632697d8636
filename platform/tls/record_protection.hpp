// Protected records: one direction's AEAD key, IV and sequence number. TLS
// 1.3 (RFC 8446, section 5.2) hides the content type inside with padding;
// TLS 1.2 AEAD records (RFC 5246, section 6.2.3.3) carry it outside, with an
// explicit nonce part for AES-GCM (RFC 5288) and none for ChaCha20-Poly1305
// (RFC 7905).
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
  // TLS 1.2 keys from the key block: the write key and a 12-byte IV (for
  // AES-GCM the 4-byte salt, then the 8 bytes our explicit nonces start at).
  static TlsResult<RecordProtection> create_tls12(const CipherSuite& suite, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> iv, Direction direction);

  std::uint64_t sequence() const { return sequence_; }
  // Moves the sequence number on as if `count` records had passed, so that
  // tests reach its limits without sealing millions of records.
  void skip_records(std::uint64_t count) { sequence_ += count; }

  // Appends one protected record of `content` (at most 2^14 bytes) as `type`,
  // with `padding` zeros after the type (TLS 1.3 only).
  TlsResult<void> seal(ContentType type, std::span<const std::uint8_t> content, std::vector<std::uint8_t>& out,
                       std::size_t padding = 0);
  // Opens `record` in place: its content type and content.
  TlsResult<std::pair<ContentType, std::span<std::uint8_t>>> open(const Record& record);

 private:
  using Key = std::variant<crypto::bindings::TlsSealKey, crypto::bindings::TlsOpenKey, crypto::bindings::AeadKey>;
  enum class Layout : std::uint8_t { kTls13, kTls12ExplicitNonce, kTls12 };

  RecordProtection(Key key, crypto::bindings::SecretBytes iv, Layout layout)
      : key_(std::move(key)), iv_(std::move(iv)), layout_(layout) {}

  const crypto::bindings::AeadOperations& operations() const;
  TlsResult<crypto::bindings::AeadNonce> next_nonce();
  TlsResult<void> seal_tls12(ContentType type, std::span<const std::uint8_t> content, std::vector<std::uint8_t>& out);
  TlsResult<std::pair<ContentType, std::span<std::uint8_t>>> open_tls12(const Record& record);

  Key key_;
  crypto::bindings::SecretBytes iv_;
  Layout layout_;
  std::uint64_t sequence_ = 0;
};

}  // namespace kelvo::platform::tls
