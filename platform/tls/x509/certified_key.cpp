/*
 * Loads a PEM certificate chain with its private key and accepts them only as a matching pair. The
 * chain is decoded first, then the key, and finally the public key in the first certificate is
 * compared with the public half of the loaded key. The first step to fail decides the error, which
 * tells the certificate input from the key input.
 */
#include "platform/tls/x509/certified_key.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <qiz-lc/bytestring.h>

#include "crypto/bindings/secret.hpp"
#include "platform/tls/x509/certificate.hpp"
#include "platform/tls/x509/pem.hpp"

namespace kelvo::platform::tls::x509 {

namespace {

namespace bindings = crypto::bindings;

// The label must match exactly. Any other label gives nullopt, which parse_key takes as a block to
// skip.
std::optional<bindings::PrivateKeyFormat> key_format(std::string_view label) {
  if (label == "RSA PRIVATE KEY") return bindings::PrivateKeyFormat::kPkcs1;
  if (label == "EC PRIVATE KEY") return bindings::PrivateKeyFormat::kSec1;
  if (label == "PRIVATE KEY") return bindings::PrivateKeyFormat::kPkcs8;
  return std::nullopt;
}

// Every block's bytes wiped when the blocks go.
struct WipedBlocks {
  std::vector<PemBlock> blocks;
  // A destructor covers every way out of parse_key, including a failed load, and may change the
  // blocks even though `key` is const there.
  ~WipedBlocks() {
    for (PemBlock& block : blocks) bindings::zeroize(block.der);
  }
};

Result<std::shared_ptr<const bindings::SigningKey>> parse_key(std::span<const std::uint8_t> pem) {
  auto parsed = parse_pem({reinterpret_cast<const char*>(pem.data()), pem.size()});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Moving the vector hands over its buffers, so no second copy of the decoded key is left outside
  // the wrapper.
  const WipedBlocks key{std::move(*parsed)};
  for (const PemBlock& block : key.blocks) {
    const auto format = key_format(block.label);
    if (!format) continue;
    auto loaded = bindings::sign::load_private_key(*format, block.der);
    // The first block with a known label decides the result; later blocks are not tried when it
    // fails to load.
    if (!loaded) return std::unexpected(Error(std::move(loaded.error())));
    return std::move(*loaded);
  }
  return std::unexpected(Error("no PEM private key"));
}

// The key bits of a whole SubjectPublicKeyInfo element.
std::optional<Bytes> subject_public_key(Bytes spki) {
  CBS input, info, identifier, bits;
  CBS_init(&input, spki.data(), spki.size());
  if (!CBS_get_asn1(&input, &info, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&info, &identifier, CBS_ASN1_SEQUENCE) ||
      !CBS_get_asn1(&info, &bits, CBS_ASN1_BITSTRING)) {
    return std::nullopt;
  }
  std::uint8_t unused_bits = 0;
  // The first byte of a BIT STRING counts the unused bits at its end. It is consumed here, so the
  // result holds just the key bytes and points into `spki`.
  if (!CBS_get_u8(&bits, &unused_bits) || unused_bits != 0) return std::nullopt;
  return Bytes(CBS_data(&bits), CBS_len(&bits));
}

// The key's public half as certificates carry it: RSAPublicKey DER, the
// uncompressed EC point, the raw Ed25519 or ML-DSA key.
bool certifies(Bytes end_entity, const bindings::SigningKey& key) {
  // Must stay alive until the comparison, since `certified` points into its storage.
  const auto certificate = parse_certificate(end_entity);
  if (!certificate) return false;
  const auto certified = subject_public_key(certificate->spki);
  if (!certified) return false;
  const auto public_key = std::visit([](const auto& k) -> Bytes { return k.public_key(); }, key);
  return std::ranges::equal(*certified, public_key);
}

}  // namespace

Result<CertifiedKey> load_certified_key(std::string_view certificates, std::span<const std::uint8_t> key) {
  auto chain = pem_certificates(certificates);
  if (!chain) return std::unexpected(std::move(chain.error()).with_context("certificate"));
  // certifies is given chain->front() below, which needs a non-empty chain.
  if (chain->empty()) return std::unexpected(Error("certificate: no PEM certificate"));
  auto loaded = parse_key(key);
  if (!loaded) return std::unexpected(std::move(loaded.error()).with_context("key"));
  // Only the first certificate is compared, so the end entity has to come first in the input.
  if (!certifies(chain->front(), **loaded)) return std::unexpected(Error("the key does not match the certificate"));
  return CertifiedKey{std::move(*chain), std::move(*loaded)};
}

}  // namespace kelvo::platform::tls::x509
