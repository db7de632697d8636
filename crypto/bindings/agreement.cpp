#include "crypto/bindings/agreement.hpp"

#include <utility>

#include "crypto/bindings/public_key.hpp"

namespace kelvo::crypto::bindings {
namespace {

int curve_of(AgreementAlgorithm algorithm) {
  switch (algorithm) {
    case AgreementAlgorithm::kEcdhP256:
      return NID_X9_62_prime256v1;
    case AgreementAlgorithm::kEcdhP384:
      return NID_secp384r1;
    case AgreementAlgorithm::kEcdhP521:
      return NID_secp521r1;
    case AgreementAlgorithm::kX25519:
      break;
  }
  return NID_undef;
}

c::Pkey spki_key(std::span<const std::uint8_t> bytes) {
  CBS cbs = c::cbs_of(bytes);
  return c::Pkey(EVP_parse_public_key(&cbs));
}

c::Pkey x25519_peer(std::span<const std::uint8_t> peer) {
  c::Pkey spki = spki_key(peer);
  if (spki != nullptr && EVP_PKEY_id(spki.get()) == EVP_PKEY_X25519) {
    return spki;
  }
  constexpr std::size_t kRawLen = 32;
  if (peer.size() != kRawLen) {
    return nullptr;
  }
  return c::Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
}

c::Pkey ec_peer(int curve_nid, std::span<const std::uint8_t> peer) {
  c::Pkey spki = spki_key(peer);
  if (spki != nullptr && EVP_PKEY_id(spki.get()) == EVP_PKEY_EC) {
    const EC_KEY* key = EVP_PKEY_get0_EC_KEY(spki.get());
    const EC_GROUP* group = key == nullptr ? nullptr : EC_KEY_get0_group(key);
    if (group == nullptr || EC_GROUP_get_curve_name(group) != curve_nid || EC_KEY_check_key(key) != 1) {
      return nullptr;
    }
    return spki;
  }
  auto point = ec::public_key_from_point(peer, curve_nid);
  return point.has_value() ? std::move(*point) : nullptr;
}

}  // namespace

std::expected<KxPrivateKey, Unspecified> KxPrivateKeyAccess::build(AgreementAlgorithm algorithm, c::Pkey pkey) {
  KxPrivateKey key(algorithm, std::move(pkey));
  if (algorithm == AgreementAlgorithm::kX25519) {
    std::size_t len = key.public_key_.size();
    if (EVP_PKEY_get_raw_public_key(key.pkey_.get(), key.public_key_.data(), &len) != 1) {
      return std::unexpected(Unspecified{});
    }
    key.public_key_len_ = len;
  } else {
    c::Cbb cbb;
    const EC_KEY* ec_key = EVP_PKEY_get0_EC_KEY(key.pkey_.get());
    const EC_GROUP* group = ec_key == nullptr ? nullptr : EC_KEY_get0_group(ec_key);
    const EC_POINT* point = ec_key == nullptr ? nullptr : EC_KEY_get0_public_key(ec_key);
    if (group == nullptr || point == nullptr ||
        CBB_init_fixed(cbb.get(), key.public_key_.data(), key.public_key_.size()) != 1 ||
        EC_POINT_point2cbb(cbb.get(), group, point, POINT_CONVERSION_UNCOMPRESSED, nullptr) != 1 ||
        CBB_finish(cbb.get(), nullptr, &key.public_key_len_) != 1) {
      return std::unexpected(Unspecified{});
    }
  }
  key.public_half_ = c::second_reference(key.pkey_.get());
  return key;
}

namespace agreement {

std::expected<KxPrivateKey, Unspecified> generate_key(AgreementAlgorithm algorithm) {
  const bool x25519 = algorithm == AgreementAlgorithm::kX25519;
  c::PkeyCtx ctx(EVP_PKEY_CTX_new_id(x25519 ? EVP_PKEY_X25519 : EVP_PKEY_EC, nullptr));
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      (!x25519 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), curve_of(algorithm)) != 1)) {
    return std::unexpected(Unspecified{});
  }
  EVP_PKEY* generated = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
    return std::unexpected(Unspecified{});
  }
  return KxPrivateKeyAccess::build(algorithm, c::Pkey(generated));
}

std::expected<KxPeerKey, Unspecified> parse_peer_key(AgreementAlgorithm algorithm, std::span<const std::uint8_t> peer) {
  KxPeerKey parsed{algorithm, nullptr, std::vector<std::uint8_t>(peer.begin(), peer.end())};
  parsed.pkey =
      algorithm == AgreementAlgorithm::kX25519 ? x25519_peer(parsed.bytes) : ec_peer(curve_of(algorithm), parsed.bytes);
  if (parsed.pkey == nullptr) {
    return std::unexpected(Unspecified{});
  }
  return parsed;
}

std::expected<SecretBytes, Unspecified> agree(KxPrivateKey&& key, std::span<const std::uint8_t> peer,
                                              std::pmr::memory_resource* resource) {
  const KxPrivateKey consumed = std::move(key);
  const auto peer_key = parse_peer_key(consumed.algorithm(), peer);
  if (!peer_key.has_value() || peer_key->algorithm != consumed.algorithm()) {
    return std::unexpected(Unspecified{});
  }
  c::PkeyCtx ctx(EVP_PKEY_CTX_new(KxPrivateKeyAccess::c_key(consumed), nullptr));
  std::size_t len = 0;
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_key->pkey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return std::unexpected(Unspecified{});
  }
  SecretBytes secret(resource);
  secret.resize(len);
  if (EVP_PKEY_derive(ctx.get(), secret.bytes().data(), &len) != 1) {
    return std::unexpected(Unspecified{});
  }
  secret.resize(len);
  return secret;
}

}  // namespace agreement

}  // namespace kelvo::crypto::bindings
