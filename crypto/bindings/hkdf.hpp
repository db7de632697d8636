// HKDF (RFC 5869) for the rest of the program: salts, pseudorandom keys and
// output keying material.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <span>
#include <variant>
#include <vector>

#include "crypto/bindings/digest.hpp"
#include "crypto/bindings/secret.hpp"
#include "crypto/bindings/unspecified.hpp"

namespace kelvo::crypto::bindings {

class HkdfPrk;
class HkdfOkm;

// Info pieces, joined in order when the output is written.
using HkdfInfo = std::span<const std::span<const std::uint8_t>>;

// A salt and the digest it goes with; copies share the bytes.
class HkdfSalt {
 public:
  HkdfSalt(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> salt);

  // A key that extracts from a shared, wiped-at-release copy of secret (its
  // storage from resource) each time it is expanded; nothing is computed now.
  HkdfPrk extract(std::span<const std::uint8_t> secret,
                  std::pmr::memory_resource* resource = std::pmr::new_delete_resource()) const;

 private:
  const DigestAlgorithm* algorithm_;
  std::shared_ptr<const std::vector<std::uint8_t>> salt_;
};

// A pseudorandom key: either its bytes (expand-only) or a secret and a salt
// still to be extracted (deferred). Immutable; copies share the secret.
class HkdfPrk {
 public:
  // Expand-only; at most 64 bytes, a longer key is Unspecified.
  static std::expected<HkdfPrk, Unspecified> from_bytes(const DigestAlgorithm& algorithm,
                                                        std::span<const std::uint8_t> prk);

  const DigestAlgorithm& algorithm() const { return *algorithm_; }

  // Unspecified past 255 digest lengths. The info pieces must outlive the
  // result.
  std::expected<HkdfOkm, Unspecified> expand(HkdfInfo info, std::size_t len) const;

 private:
  friend class HkdfSalt;
  friend class HkdfOkm;

  struct ExpandOnly {
    std::array<std::uint8_t, kMaxDigestLen> key{};
    std::size_t len = 0;

    ExpandOnly() = default;
    ExpandOnly(const ExpandOnly&) = default;
    ExpandOnly& operator=(const ExpandOnly&) = default;
    ~ExpandOnly();
  };
  struct Deferred {
    std::shared_ptr<const SecretBytes> secret;
    std::shared_ptr<const std::vector<std::uint8_t>> salt;
  };

  HkdfPrk(const DigestAlgorithm& algorithm, std::variant<ExpandOnly, Deferred> form)
      : algorithm_(&algorithm), form_(std::move(form)) {}

  const DigestAlgorithm* algorithm_;
  std::variant<ExpandOnly, Deferred> form_;
};

// Output keying material of a requested length, written by fill().
class HkdfOkm {
 public:
  std::size_t len() const { return len_; }

  // Unspecified unless out has exactly the requested length, or when the
  // library fails.
  std::expected<void, Unspecified> fill(std::span<std::uint8_t> out) const;

 private:
  friend class HkdfPrk;

  HkdfOkm(HkdfPrk prk, HkdfInfo info, std::size_t len) : prk_(std::move(prk)), info_(info), len_(len) {}

  HkdfPrk prk_;
  HkdfInfo info_;
  std::size_t len_;
};

}  // namespace kelvo::crypto::bindings
