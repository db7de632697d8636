#include "crypto/bindings/aead.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include <qiz-lc/chacha.h>
#include <qiz-lc/mem.h>

namespace kelvo::crypto::bindings {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

const EVP_AEAD* method_of(AeadKind kind) {
  switch (kind) {
    case AeadKind::kAes128Gcm:
      return EVP_aead_aes_128_gcm();
    case AeadKind::kAes256Gcm:
      return EVP_aead_aes_256_gcm();
    case AeadKind::kAes128GcmTls12:
      return EVP_aead_aes_128_gcm_tls12();
    case AeadKind::kAes256GcmTls12:
      return EVP_aead_aes_256_gcm_tls12();
    case AeadKind::kAes128GcmTls13:
      return EVP_aead_aes_128_gcm_tls13();
    case AeadKind::kAes256GcmTls13:
      return EVP_aead_aes_256_gcm_tls13();
    case AeadKind::kChaCha20Poly1305:
      return EVP_aead_chacha20_poly1305();
  }
  return nullptr;
}

// The operation's own nonce copy is wiped however it ends.
class NonceWipe {
 public:
  explicit NonceWipe(AeadNonce& nonce) : nonce_(nonce) {}
  ~NonceWipe() { OPENSSL_cleanse(nonce_.data(), nonce_.size()); }
  NonceWipe(const NonceWipe&) = delete;
  NonceWipe& operator=(const NonceWipe&) = delete;

 private:
  AeadNonce& nonce_;
};

// Tag lengths other than 16 would leave stray bytes after a sealed record
// and make every open fail, as the operations always take 16.
std::expected<AeadContext, Unspecified> general_init(AeadKind kind, std::size_t key_len,
                                                     std::span<const std::uint8_t> key, std::size_t tag_len) {
  if (key.size() != key_len || tag_len != kAeadTagLen) {
    return std::unexpected(Unspecified{});
  }
  return AeadContext::create(kind, key, tag_len, nullptr);
}

// Id 0 is AES-128-GCM, id 2 AES-256-GCM.
std::expected<const AeadAlgorithm*, Unspecified> tls_algorithm(std::uint8_t id, std::size_t key_len) {
  const AeadAlgorithm* algorithm = id == kAeadAes128Gcm.id   ? &kAeadAes128Gcm
                                   : id == kAeadAes256Gcm.id ? &kAeadAes256Gcm
                                                             : nullptr;
  if (algorithm == nullptr || key_len != algorithm->key_len) {
    return std::unexpected(Unspecified{});
  }
  return algorithm;
}

}  // namespace

AeadContext::AeadContext(AeadContext&& other) noexcept
    : kind_(other.kind_), ctx_(std::exchange(other.ctx_, nullptr)) {}

AeadContext& AeadContext::operator=(AeadContext&& other) noexcept {
  if (this != &other) {
    EVP_AEAD_CTX_free(ctx_);
    kind_ = other.kind_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

AeadContext::~AeadContext() { EVP_AEAD_CTX_free(ctx_); }

std::expected<AeadContext, Unspecified> AeadContext::create(AeadKind kind, std::span<const std::uint8_t> key,
                                                            std::size_t tag_len,
                                                            const evp_aead_direction_t* direction) {
  const EVP_AEAD* method = method_of(kind);
  auto* ctx = static_cast<EVP_AEAD_CTX*>(OPENSSL_malloc(sizeof(EVP_AEAD_CTX)));
  if (ctx == nullptr) {
    return std::unexpected(Unspecified{});
  }
  EVP_AEAD_CTX_zero(ctx);
  const int ok = direction == nullptr
                     ? EVP_AEAD_CTX_init(ctx, method, key.data(), key.size(), tag_len)
                     : EVP_AEAD_CTX_init_with_direction(ctx, method, key.data(), key.size(), tag_len, *direction);
  if (ok != 1) {
    EVP_AEAD_CTX_free(ctx);
    return std::unexpected(Unspecified{});
  }
  return AeadContext(kind, ctx);
}

const AeadAlgorithm kAeadAes128Gcm{aead::aes_128_gcm_init, 16, kUnlimited, 0};
const AeadAlgorithm kAeadAes256Gcm{aead::aes_256_gcm_init, 32, kUnlimited, 2};
const AeadAlgorithm kAeadChaCha20Poly1305{aead::chacha20_poly1305_init, 32, kUnlimited, 5};

std::expected<void, Unspecified> AeadOperations::seal_append_tag(AeadNonce nonce, std::span<const std::uint8_t> ad,
                                                                 SecretBytes& buffer, std::size_t offset) const {
  const NonceWipe wipe(nonce);
  if (offset > buffer.size()) {
    return std::unexpected(Unspecified{});
  }
  const std::size_t len = buffer.size() - offset;
  if (len > algorithm_->max_input_len || len > SIZE_MAX - kAeadTagLen) {
    return std::unexpected(Unspecified{});
  }
  buffer.resize(buffer.size() + kAeadTagLen);
  std::uint8_t* at = buffer.bytes().data() + offset;
  std::size_t out_len = 0;
  if (EVP_AEAD_CTX_seal(context_.get(), at, &out_len, len + kAeadTagLen, nonce.data(), nonce.size(), at, len,
                        ad.data(), ad.size()) != 1 ||
      out_len != len + kAeadTagLen) {
    buffer.resize(offset + len);
    return std::unexpected(Unspecified{});
  }
  return {};
}

std::expected<AeadTag, Unspecified> AeadOperations::seal_detached_tag(AeadNonce nonce,
                                                                      std::span<const std::uint8_t> ad,
                                                                      std::span<std::uint8_t> in_out) const {
  const NonceWipe wipe(nonce);
  if (in_out.size() > algorithm_->max_input_len) {
    return std::unexpected(Unspecified{});
  }
  AeadTag tag{};
  std::size_t tag_len = 0;
  if (EVP_AEAD_CTX_seal_scatter(context_.get(), in_out.data(), tag.data(), &tag_len, tag.size(), nonce.data(),
                                nonce.size(), in_out.data(), in_out.size(), nullptr, 0, ad.data(), ad.size()) != 1 ||
      tag_len != tag.size()) {
    return std::unexpected(Unspecified{});
  }
  return tag;
}

std::expected<std::span<std::uint8_t>, Unspecified> AeadOperations::open(AeadNonce nonce,
                                                                          std::span<const std::uint8_t> ad,
                                                                          std::span<std::uint8_t> in_out) const {
  const NonceWipe wipe(nonce);
  if (in_out.size() < kAeadTagLen || in_out.size() - kAeadTagLen > algorithm_->max_input_len) {
    return std::unexpected(Unspecified{});
  }
  const std::size_t plaintext_len = in_out.size() - kAeadTagLen;
  std::size_t out_len = 0;
  if (EVP_AEAD_CTX_open(context_.get(), in_out.data(), &out_len, plaintext_len, nonce.data(), nonce.size(),
                        in_out.data(), in_out.size(), ad.data(), ad.size()) != 1 ||
      out_len != plaintext_len) {
    return std::unexpected(Unspecified{});
  }
  return in_out.first(plaintext_len);
}

std::expected<AeadKey, Unspecified> AeadKey::create(const AeadAlgorithm& algorithm, std::span<const std::uint8_t> key,
                                                    std::size_t tag_len) {
  auto context = algorithm.init(key, tag_len);
  if (!context) {
    return std::unexpected(context.error());
  }
  return AeadKey(std::move(*context), algorithm);
}

namespace aead {

std::expected<AeadContext, Unspecified> aes_128_gcm_init(std::span<const std::uint8_t> key, std::size_t tag_len) {
  return general_init(AeadKind::kAes128Gcm, 16, key, tag_len);
}

std::expected<AeadContext, Unspecified> aes_256_gcm_init(std::span<const std::uint8_t> key, std::size_t tag_len) {
  return general_init(AeadKind::kAes256Gcm, 32, key, tag_len);
}

std::expected<AeadContext, Unspecified> chacha20_poly1305_init(std::span<const std::uint8_t> key,
                                                               std::size_t tag_len) {
  return general_init(AeadKind::kChaCha20Poly1305, 32, key, tag_len);
}

std::expected<TlsSealKey, Unspecified> tls_key_init(std::uint8_t algorithm_id, std::span<const std::uint8_t> key) {
  const auto algorithm = tls_algorithm(algorithm_id, key.size());
  if (!algorithm) {
    return std::unexpected(algorithm.error());
  }
  const AeadKind kind = *algorithm == &kAeadAes128Gcm ? AeadKind::kAes128GcmTls13 : AeadKind::kAes256GcmTls13;
  const evp_aead_direction_t seal = evp_aead_seal;
  auto context = AeadContext::create(kind, key, kAeadTagLen, &seal);
  if (!context) {
    return std::unexpected(context.error());
  }
  return TlsSealKey(std::move(*context), **algorithm);
}

std::expected<TlsOpenKey, Unspecified> tls_key_init(std::uint8_t algorithm_id, TlsVersion protocol,
                                                    std::span<const std::uint8_t> key) {
  const auto algorithm = tls_algorithm(algorithm_id, key.size());
  if (!algorithm) {
    return std::unexpected(algorithm.error());
  }
  const bool aes128 = *algorithm == &kAeadAes128Gcm;
  const AeadKind kind = protocol == TlsVersion::kTls13
                            ? (aes128 ? AeadKind::kAes128GcmTls13 : AeadKind::kAes256GcmTls13)
                            : (aes128 ? AeadKind::kAes128GcmTls12 : AeadKind::kAes256GcmTls12);
  const evp_aead_direction_t open = evp_aead_open;
  auto context = AeadContext::create(kind, key, kAeadTagLen, &open);
  if (!context) {
    return std::unexpected(context.error());
  }
  return TlsOpenKey(std::move(*context), **algorithm, protocol);
}

}  // namespace aead

HeaderProtectionKey::HeaderProtectionKey(HeaderProtectionKind kind) : kind_(kind) { wipe(); }

HeaderProtectionKey::HeaderProtectionKey(HeaderProtectionKey&& other) noexcept
    : kind_(other.kind_), material_(other.material_) {
  other.wipe();
}

HeaderProtectionKey& HeaderProtectionKey::operator=(HeaderProtectionKey&& other) noexcept {
  if (this != &other) {
    kind_ = other.kind_;
    material_ = other.material_;
    other.wipe();
  }
  return *this;
}

HeaderProtectionKey::~HeaderProtectionKey() { wipe(); }

void HeaderProtectionKey::wipe() { OPENSSL_cleanse(&material_, sizeof material_); }

std::expected<std::array<std::uint8_t, 5>, Unspecified> HeaderProtectionKey::mask(
    std::span<const std::uint8_t> sample) const {
  if (sample.size() != 16) {
    return std::unexpected(Unspecified{});
  }
  std::uint8_t block[16] = {};
  if (kind_ == HeaderProtectionKind::kChaCha20) {
    // RFC 9001 section 5.4.4: counter from the first four sample bytes, the
    // nonce from the other twelve.
    const std::uint32_t counter = static_cast<std::uint32_t>(sample[0]) | static_cast<std::uint32_t>(sample[1]) << 8 |
                                  static_cast<std::uint32_t>(sample[2]) << 16 |
                                  static_cast<std::uint32_t>(sample[3]) << 24;
    CRYPTO_chacha_20(block, block, 5, material_.chacha20.data(), sample.data() + 4, counter);
  } else {
    AES_ecb_encrypt(sample.data(), block, &material_.aes.encrypt, AES_ENCRYPT);
  }
  std::array<std::uint8_t, 5> mask;
  std::copy_n(block, mask.size(), mask.begin());
  OPENSSL_cleanse(block, sizeof block);
  return mask;
}

namespace cipher {

std::expected<HeaderProtectionKey, Unspecified> aes_key_new(HeaderProtectionKind kind,
                                                            std::span<const std::uint8_t> key) {
  const std::size_t key_len = kind == HeaderProtectionKind::kAes128   ? 16
                              : kind == HeaderProtectionKind::kAes256 ? 32
                                                                      : 0;
  if (key_len == 0 || key.size() != key_len) {
    return std::unexpected(Unspecified{});
  }
  HeaderProtectionKey hp(kind);
  const auto bits = static_cast<unsigned>(8 * key_len);
  if (AES_set_encrypt_key(key.data(), bits, &hp.material_.aes.encrypt) != 0 ||
      AES_set_decrypt_key(key.data(), bits, &hp.material_.aes.decrypt) != 0) {
    return std::unexpected(Unspecified{});
  }
  return hp;
}

std::expected<HeaderProtectionKey, Unspecified> chacha20_key_new(std::span<const std::uint8_t> key) {
  HeaderProtectionKey hp(HeaderProtectionKind::kChaCha20);
  if (key.size() != hp.material_.chacha20.size()) {
    return std::unexpected(Unspecified{});
  }
  std::copy(key.begin(), key.end(), hp.material_.chacha20.begin());
  return hp;
}

}  // namespace cipher

}  // namespace kelvo::crypto::bindings
