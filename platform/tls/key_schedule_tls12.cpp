/*
 * Turns a premaster secret into the TLS 1.2 master secret and expands that into record keys and
 * Finished values. Control starts at create, which keys one PRF with the premaster secret to get
 * the master secret, then keeps a second PRF keyed with the master secret beside both randoms. The
 * const methods record_keys and finished draw on that second PRF under labels of their own, so
 * they can be called in either order. A failing PRF step ends in the same internal_error.
 */
#include "platform/tls/key_schedule_tls12.hpp"

#include <algorithm>
#include <vector>

#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

namespace {

constexpr std::size_t kMasterSecretLen = 48;

// The caller picks the order, and it matters: the master secret takes the client's random first,
// the key block the server's. A swap raises no error here but gives keys the peer doesn't have.
std::vector<std::uint8_t> joined(const HelloRandom& first, const HelloRandom& second) {
  std::vector<std::uint8_t> seed(first.begin(), first.end());
  seed.insert(seed.end(), second.begin(), second.end());
  return seed;
}

std::unexpected<TlsError> prf_failed() { return refuse(Alert::kInternalError, "TLS 1.2 key derivation failed"); }

}  // namespace

TlsResult<Tls12Secrets> Tls12Secrets::create(const CipherSuite& suite, std::span<const std::uint8_t> premaster_secret,
                                             const HelloRandom& client_random, const HelloRandom& server_random,
                                             std::span<const std::uint8_t> session_hash, KeyLogObserver* key_log) {
  auto premaster = bindings::Tls12Prf::create(*suite.hash, premaster_secret);
  if (!premaster) return prf_failed();
  bindings::SecretBytes master;
  master.resize(kMasterSecretLen);
  // An empty session_hash is what selects the plain derivation. The extended one leaves the
  // randoms out of the seed, as the hash already covers both hellos.
  const auto derived =
      session_hash.empty()
          ? premaster->derive(text_bytes("master secret"), joined(client_random, server_random), master.bytes())
          : premaster->derive(text_bytes("extended master secret"), session_hash, master.bytes());
  if (!derived) return prf_failed();
  if (key_log) key_log->log("CLIENT_RANDOM", client_random, master.bytes());
  auto prf = bindings::Tls12Prf::create(*suite.hash, master.bytes());
  if (!prf) return prf_failed();
  return Tls12Secrets(suite, *std::move(prf), client_random, server_random);
}

TlsResult<Tls12RecordKeys> Tls12Secrets::record_keys(bool client_side) const {
  // AES-GCM takes a 4-byte salt from the key block and 8 more bytes where
  // the client's explicit nonces start; ChaCha20-Poly1305 a 12-byte IV.
  const bool explicit_nonce = suite_->aead != AeadCipher::kChaCha20Poly1305;
  const std::size_t key_len = suite_->key_len;
  // With a 16-byte AES key the block is 2 * 16 + 2 * 4 + 8 = 48 bytes; with ChaCha20-Poly1305 and
  // its 32-byte key it is 2 * 32 + 2 * 12 + 0 = 88.
  const std::size_t fixed_len = explicit_nonce ? 4 : bindings::kAeadNonceLen;
  const std::size_t extra_len = bindings::kAeadNonceLen - fixed_len;
  bindings::SecretBytes block;
  block.resize(2 * key_len + 2 * fixed_len + extra_len);
  if (!master_.derive(text_bytes("key expansion"), joined(server_random_, client_random_), block.bytes())) {
    return prf_failed();
  }
  const auto bytes = block.bytes();
  bindings::SecretBytes client_iv;
  bindings::SecretBytes server_iv;
  client_iv.resize(bindings::kAeadNonceLen);
  server_iv.resize(bindings::kAeadNonceLen);
  // The block is cut in a fixed order: client key, server key, client IV part, server IV part,
  // extra bytes. For the 48-byte case the salts sit at 32 and 36 and the extra bytes at 40, which
  // land in client_iv from index 4.
  std::ranges::copy(bytes.subspan(2 * key_len, fixed_len), client_iv.bytes().begin());
  std::ranges::copy(bytes.subspan(2 * key_len + fixed_len, fixed_len), server_iv.bytes().begin());
  std::ranges::copy(bytes.subspan(2 * key_len + 2 * fixed_len, extra_len), client_iv.bytes().begin() + fixed_len);
  using Direction = RecordProtection::Direction;
  // The client's keys seal when we are the client and open when we are the server; the server's
  // keys do the reverse.
  auto client = RecordProtection::create_tls12(*suite_, bytes.first(key_len), client_iv.bytes(),
                                               client_side ? Direction::kSeal : Direction::kOpen);
  auto server = RecordProtection::create_tls12(*suite_, bytes.subspan(key_len, key_len), server_iv.bytes(),
                                               client_side ? Direction::kOpen : Direction::kSeal);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!server) return std::unexpected(std::move(server.error()));
  return Tls12RecordKeys{*std::move(client), *std::move(server)};
}

TlsResult<std::array<std::uint8_t, 12>> Tls12Secrets::finished(bool client,
                                                               std::span<const std::uint8_t> transcript_hash) const {
  std::array<std::uint8_t, 12> verify_data{};
  // The label names the sender of the Finished, not the local side, so checking the peer's message
  // means passing the peer's role.
  if (!master_.derive(text_bytes(client ? "client finished" : "server finished"), transcript_hash, verify_data)) {
    return prf_failed();
  }
  return verify_data;
}

}  // namespace kelvo::platform::tls
