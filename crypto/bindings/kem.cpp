/*
 * Generates key pairs, encapsulates to a peer's key and decapsulates ciphertexts through the
 * library's EVP_PKEY calls. The key's owner sends public_key() and later passes the returned
 * ciphertext to decapsulate; the peer gets that ciphertext and the same secret from encapsulate.
 * Buffers are sized from KemAlgorithm, then cut to the length the library reports.
 */
#include "crypto/bindings/kem.hpp"

#include <algorithm>

namespace kelvo::crypto::bindings {
namespace {

// Relies on the library numbering its parameter sets consecutively: kMlKem768 has id 1 and so
// selects NID_MLKEM512 + 1.
int parameter_set(const KemAlgorithm& algorithm) { return NID_MLKEM512 + algorithm.id; }

}  // namespace

std::expected<std::vector<std::uint8_t>, Unspecified> KemPrivateKey::public_key() const {
  std::vector<std::uint8_t> bytes(algorithm_->encapsulation_key_len);
  std::size_t len = bytes.size();
  if (EVP_PKEY_get_raw_public_key(pkey_.get(), bytes.data(), &len) != 1) {
    return std::unexpected(Unspecified{});
  }
  // len went in as the capacity and came back as the length written. Taking the minimum means the
  // resize can only shrink, never pad the key with zeros.
  bytes.resize(std::min(bytes.size(), len));
  return bytes;
}

namespace kem {

std::expected<KemPrivateKey, Unspecified> generate_key(const KemAlgorithm& algorithm) {
  c::PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_KEM, nullptr));
  EVP_PKEY* generated = nullptr;
  // The order matters: the parameter set goes into a context already initialised for key
  // generation, and generation needs it. The first failure stops the chain.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_kem_set_params(ctx.get(), parameter_set(algorithm)) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &generated) != 1) {
    return std::unexpected(Unspecified{});
  }
  c::Pkey pkey(generated);
  // A second reference to the same object, not a copy, so the key is freed when both holders are
  // gone. It must be taken before pkey is moved from.
  c::Pkey public_half = c::second_reference(pkey.get());
  return KemPrivateKeyAccess::make(algorithm, std::move(pkey), std::move(public_half));
}

std::expected<Encapsulated, Unspecified> encapsulate(const KemAlgorithm& algorithm,
                                                     std::span<const std::uint8_t> peer_key,
                                                     std::pmr::memory_resource* resource) {
  if (peer_key.size() != algorithm.encapsulation_key_len) {
    return std::unexpected(Unspecified{});
  }
  const c::Pkey peer(EVP_PKEY_kem_new_raw_public_key(parameter_set(algorithm), peer_key.data(), peer_key.size()));
  if (peer == nullptr) {
    return std::unexpected(Unspecified{});
  }
  Encapsulated out{std::vector<std::uint8_t>(algorithm.ciphertext_len), SecretBytes(resource)};
  // Sized up front so that the library writes the secret straight into SecretBytes, with no plain
  // buffer in between.
  out.shared_secret.resize(algorithm.shared_secret_len);
  std::size_t ciphertext_len = out.ciphertext.size();
  std::size_t secret_len = out.shared_secret.size();
  const c::PkeyCtx ctx(EVP_PKEY_CTX_new(peer.get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_encapsulate(ctx.get(), out.ciphertext.data(), &ciphertext_len,
                                             out.shared_secret.bytes().data(), &secret_len) != 1) {
    return std::unexpected(Unspecified{});
  }
  out.ciphertext.resize(std::min(out.ciphertext.size(), ciphertext_len));
  out.shared_secret.resize(std::min(out.shared_secret.size(), secret_len));
  return out;
}

std::expected<SecretBytes, Unspecified> decapsulate(const KemPrivateKey& key, std::span<const std::uint8_t> ciphertext,
                                                    std::pmr::memory_resource* resource) {
  SecretBytes secret(resource);
  secret.resize(key.algorithm().shared_secret_len);
  std::size_t len = secret.size();
  const c::PkeyCtx ctx(EVP_PKEY_CTX_new(KemPrivateKeyAccess::c_key(key), nullptr));
  // ML-KEM rejects implicitly: an altered ciphertext of the right length still succeeds but yields
  // an unrelated secret, so success does not prove that both sides agree.
  if (ctx == nullptr ||
      EVP_PKEY_decapsulate(ctx.get(), secret.bytes().data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
    return std::unexpected(Unspecified{});
  }
  secret.resize(std::min(secret.size(), len));
  return secret;
}

}  // namespace kem

}  // namespace kelvo::crypto::bindings
