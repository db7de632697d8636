// Authenticated encryption for the rest of the program: AEAD keys, the TLS
// record keys, and the keys of QUIC-style header protection (RFC 9001,
// section 5.4). Every failure is Unspecified. Tags are always 16 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include <qiz-lc/aead.h>
#include <qiz-lc/aes.h>

#include "crypto/bindings/secret.hpp"
#include "crypto/bindings/unspecified.hpp"

namespace kelvo::crypto::bindings {

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

using AeadNonce = std::array<std::uint8_t, kAeadNonceLen>;
using AeadTag = std::array<std::uint8_t, kAeadTagLen>;

class AeadContext;
class TlsSealKey;
class TlsOpenKey;
class HeaderProtectionKey;
enum class TlsVersion : std::uint8_t { kTls12 = 0, kTls13 = 1 };
enum class HeaderProtectionKind : std::uint8_t { kAes128 = 0, kAes256 = 2, kChaCha20 = 3 };

namespace aead {

std::expected<AeadContext, Unspecified> aes_128_gcm_init(std::span<const std::uint8_t> key, std::size_t tag_len);
std::expected<AeadContext, Unspecified> aes_256_gcm_init(std::span<const std::uint8_t> key, std::size_t tag_len);
std::expected<AeadContext, Unspecified> chacha20_poly1305_init(std::span<const std::uint8_t> key,
                                                               std::size_t tag_len);

// Sealing keys, for TLS 1.2 and 1.3 alike: algorithm id 0 (AES-128-GCM) or
// 2 (AES-256-GCM).
std::expected<TlsSealKey, Unspecified> tls_key_init(std::uint8_t algorithm_id, std::span<const std::uint8_t> key);
// Opening keys of the given protocol.
std::expected<TlsOpenKey, Unspecified> tls_key_init(std::uint8_t algorithm_id, TlsVersion protocol,
                                                    std::span<const std::uint8_t> key);

}  // namespace aead

namespace cipher {

// kAes128 needs 16 key bytes, kAes256 32.
std::expected<HeaderProtectionKey, Unspecified> aes_key_new(HeaderProtectionKind kind,
                                                            std::span<const std::uint8_t> key);
std::expected<HeaderProtectionKey, Unspecified> chacha20_key_new(std::span<const std::uint8_t> key);

}  // namespace cipher

// The C method a context is bound to.
enum class AeadKind : std::uint8_t {
  kAes128Gcm = 0,
  kAes256Gcm = 2,
  kAes128GcmTls12 = 7,
  kAes256GcmTls12 = 8,
  kAes128GcmTls13 = 9,
  kAes256GcmTls13 = 10,
  kChaCha20Poly1305 = 11,
};

// One heap C context, owned; released with EVP_AEAD_CTX_free, which wipes
// it. Movable, not copyable.
class AeadContext {
 public:
  AeadContext(AeadContext&& other) noexcept;
  AeadContext& operator=(AeadContext&& other) noexcept;
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;
  ~AeadContext();

  AeadKind kind() const { return kind_; }
  const EVP_AEAD_CTX* get() const { return ctx_; }

  // A context for the method of kind, keyed; direction as for
  // EVP_AEAD_CTX_init_with_direction, none for EVP_AEAD_CTX_init.
  static std::expected<AeadContext, Unspecified> create(AeadKind kind, std::span<const std::uint8_t> key,
                                                        std::size_t tag_len, const evp_aead_direction_t* direction);

 private:
  AeadContext(AeadKind kind, EVP_AEAD_CTX* ctx) : kind_(kind), ctx_(ctx) {}

  AeadKind kind_;
  EVP_AEAD_CTX* ctx_;
};

struct AeadAlgorithm {
  std::expected<AeadContext, Unspecified> (*init)(std::span<const std::uint8_t> key, std::size_t tag_len);
  std::size_t key_len;
  std::uint64_t max_input_len;
  std::uint8_t id;
};

extern const AeadAlgorithm kAeadAes128Gcm;
extern const AeadAlgorithm kAeadAes256Gcm;
extern const AeadAlgorithm kAeadChaCha20Poly1305;

// Seal and open in place; shared by every kind of key. Each operation wipes
// its copy of the nonce.
class AeadOperations {
 public:
  const AeadAlgorithm& algorithm() const { return *algorithm_; }
  AeadKind kind() const { return context_.kind(); }

  // The plaintext is buffer[offset, end); on success the buffer holds the
  // ciphertext there, followed by the tag.
  std::expected<void, Unspecified> seal_append_tag(AeadNonce nonce, std::span<const std::uint8_t> ad,
                                                   SecretBytes& buffer, std::size_t offset = 0) const;
  // Encrypts in_out in place and returns the tag.
  std::expected<AeadTag, Unspecified> seal_detached_tag(AeadNonce nonce, std::span<const std::uint8_t> ad,
                                                        std::span<std::uint8_t> in_out) const;
  // in_out is the ciphertext followed by the tag; returns the plaintext, its
  // first bytes. On a failed check the C layer has zeroed them.
  std::expected<std::span<std::uint8_t>, Unspecified> open(AeadNonce nonce, std::span<const std::uint8_t> ad,
                                                            std::span<std::uint8_t> in_out) const;

 protected:
  AeadOperations(AeadContext context, const AeadAlgorithm& algorithm)
      : context_(std::move(context)), algorithm_(&algorithm) {}

 private:
  AeadContext context_;
  const AeadAlgorithm* algorithm_;
};

class AeadKey : public AeadOperations {
 public:
  // key must have the algorithm's length; tag_len must be 16.
  static std::expected<AeadKey, Unspecified> create(const AeadAlgorithm& algorithm, std::span<const std::uint8_t> key,
                                                    std::size_t tag_len = kAeadTagLen);

 private:
  AeadKey(AeadContext context, const AeadAlgorithm& algorithm) : AeadOperations(std::move(context), algorithm) {}
};

// TLS record keys over the TLS-specific AES-GCM methods, which refuse
// sealing nonces out of order.
class TlsSealKey : public AeadOperations {
 public:
  TlsVersion protocol() const { return TlsVersion::kTls13; }

 private:
  friend std::expected<TlsSealKey, Unspecified> aead::tls_key_init(std::uint8_t, std::span<const std::uint8_t>);
  TlsSealKey(AeadContext context, const AeadAlgorithm& algorithm) : AeadOperations(std::move(context), algorithm) {}
};

class TlsOpenKey : public AeadOperations {
 public:
  TlsVersion protocol() const { return protocol_; }

 private:
  friend std::expected<TlsOpenKey, Unspecified> aead::tls_key_init(std::uint8_t, TlsVersion,
                                                                    std::span<const std::uint8_t>);
  TlsOpenKey(AeadContext context, const AeadAlgorithm& algorithm, TlsVersion protocol)
      : AeadOperations(std::move(context), algorithm), protocol_(protocol) {}

  TlsVersion protocol_;
};

// Key material held by value and wiped on destruction and when moved from.
class HeaderProtectionKey {
 public:
  HeaderProtectionKey(HeaderProtectionKey&& other) noexcept;
  HeaderProtectionKey& operator=(HeaderProtectionKey&& other) noexcept;
  HeaderProtectionKey(const HeaderProtectionKey&) = delete;
  HeaderProtectionKey& operator=(const HeaderProtectionKey&) = delete;
  ~HeaderProtectionKey();

  HeaderProtectionKind kind() const { return kind_; }
  // The five mask bytes for a 16-byte sample.
  std::expected<std::array<std::uint8_t, 5>, Unspecified> mask(std::span<const std::uint8_t> sample) const;

 private:
  friend std::expected<HeaderProtectionKey, Unspecified> cipher::aes_key_new(HeaderProtectionKind,
                                                                             std::span<const std::uint8_t>);
  friend std::expected<HeaderProtectionKey, Unspecified> cipher::chacha20_key_new(std::span<const std::uint8_t>);
  explicit HeaderProtectionKey(HeaderProtectionKind kind);
  void wipe();

  HeaderProtectionKind kind_;
  union Material {
    struct {
      AES_KEY encrypt;
      AES_KEY decrypt;
    } aes;
    std::array<std::uint8_t, 32> chacha20;
  } material_;
};

}  // namespace kelvo::crypto::bindings
