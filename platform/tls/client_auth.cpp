/*
 * Maps between a signing key and the 16-bit scheme codes of the handshake, and makes the
 * signature. The code that choose_client_scheme returns is meant to come back as the scheme
 * argument of sign_handshake, and for RSA keys both look it up in kRsaSchemes. Keys of other types
 * bypass that table, because single_scheme derives their code from the key itself. Nothing is kept
 * between calls.
 */
#include "platform/tls/client_auth.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

namespace {

using RsaEntry = std::pair<std::uint16_t, const bindings::RsaSigningScheme*>;

// Read in both directions: rsa_scheme goes from code to scheme, and choose_client_scheme goes from
// the chosen pointer back to its code. The way back compares addresses, so an entry must point at
// the shared scheme object, not at a copy. The order here is no preference.
constexpr RsaEntry kRsaSchemes[] = {
    {0x0804, &bindings::signing::kRsaPssSha256},   {0x0805, &bindings::signing::kRsaPssSha384},
    {0x0806, &bindings::signing::kRsaPssSha512},   {0x0401, &bindings::signing::kRsaPkcs1Sha256},
    {0x0501, &bindings::signing::kRsaPkcs1Sha384}, {0x0601, &bindings::signing::kRsaPkcs1Sha512},
};

constexpr std::uint8_t kRsaSign = 1;
constexpr std::uint8_t kEcdsaSign = 64;

// The one scheme of a key that has one.
std::optional<std::uint16_t> single_scheme(const bindings::SigningKey& key) {
  // The curve fixes the hash as well, so a P-256 key answers with 0x0403 and nothing else, even if
  // the server also lists 0x0503.
  if (const auto* ecdsa = std::get_if<bindings::EcdsaPrivateKey>(&key)) {
    switch (ecdsa->algorithm().id) {
      case bindings::EcdsaCurve::kP256:
        return 0x0403;
      case bindings::EcdsaCurve::kP384:
        return 0x0503;
      case bindings::EcdsaCurve::kP521:
        return 0x0603;
      default:
        return std::nullopt;
    }
  }
  if (std::holds_alternative<bindings::Ed25519PrivateKey>(key)) return 0x0807;
  if (const auto* ml_dsa = std::get_if<bindings::MlDsaPrivateKey>(&key)) {
    // The id's integer value is the offset from 0x0904, so an id of 1 gives 0x0905. Renumbering
    // that enum would change the code sent.
    return static_cast<std::uint16_t>(0x0904 + static_cast<int>(ml_dsa->id()));
  }
  return std::nullopt;
}

const bindings::RsaSigningScheme* rsa_scheme(std::uint16_t code) {
  for (const auto& [known, scheme] : kRsaSchemes) {
    if (known == code) return scheme;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint16_t> choose_client_scheme(const bindings::SigningKey& key,
                                                  std::span<const std::uint16_t> offered, bool tls13) {
  if (!std::holds_alternative<bindings::RsaPrivateKey>(key)) {
    const auto scheme = single_scheme(key);
    if (scheme && std::ranges::find(offered, *scheme) != offered.end()) return scheme;
    return std::nullopt;
  }
  std::vector<const bindings::RsaSigningScheme*> usable;
  for (const auto code : offered) {
    const auto* scheme = rsa_scheme(code);
    // A TLS 1.3 server may still list PKCS#1 codes, so they are filtered here: offered {0x0401,
    // 0x0804} leaves only 0x0804, while TLS 1.2 keeps both.
    if (scheme && !(tls13 && scheme->padding == bindings::RsaPadding::kPkcs1)) usable.push_back(scheme);
  }
  const auto* chosen = bindings::sign::choose_rsa_scheme(usable);
  if (!chosen) return std::nullopt;
  for (const auto& [code, scheme] : kRsaSchemes) {
    if (scheme == chosen) return code;
  }
  return std::nullopt;
}

bool certificate_type_fits(const bindings::SigningKey& key, std::span<const std::uint8_t> types) {
  const std::uint8_t wanted = std::holds_alternative<bindings::RsaPrivateKey>(key) ? kRsaSign : kEcdsaSign;
  return std::ranges::find(types, wanted) != types.end();
}

TlsResult<std::vector<std::uint8_t>> sign_handshake(const bindings::SigningKey& key, std::uint16_t scheme,
                                                    std::span<const std::uint8_t> message) {
  const auto signature = std::visit(
      [&](const auto& signer) -> std::optional<bindings::SignatureValue> {
        using Key = std::decay_t<decltype(signer)>;
        // Only RSA needs the scheme at signing time. For the other keys it is ignored, since the
        // key already determines it, so the caller must pass the code chosen for this same key.
        if constexpr (std::is_same_v<Key, bindings::RsaPrivateKey>) {
          const auto* rsa = rsa_scheme(scheme);
          if (!rsa) return std::nullopt;
          auto made = signer.sign(*rsa, message);
          return made ? std::optional(*made) : std::nullopt;
        } else if constexpr (std::is_same_v<Key, bindings::Ed25519PrivateKey>) {
          return signer.sign(message);
        } else {
          auto made = signer.sign(message);
          return made ? std::optional(*made) : std::nullopt;
        }
      },
      key);
  if (!signature) return refuse(Alert::kInternalError, "signing failed");
  const auto bytes = signature->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace kelvo::platform::tls
