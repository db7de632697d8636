/*
 * Encrypts and decrypts records for one direction of a connection. A factory builds the AEAD key
 * and IV and picks the layout, which decides whether seal() and open() do the TLS 1.3 work here or
 * pass it to the TLS 1.2 variants. Both paths draw their nonce from next_nonce(), which advances
 * the shared sequence number. Records must therefore be processed in exactly the order they go
 * over the wire, or the two sides compute different nonces.
 */
#include "platform/tls/record_protection.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/tls/key_schedule.hpp"

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

namespace {

// make_key returns before reaching this for ChaCha20-Poly1305. Any other cipher besides
// AES-128-GCM maps to 2, so a new one needs its own case.
std::uint8_t tls_algorithm_id(AeadCipher aead) { return aead == AeadCipher::kAes128Gcm ? 0 : 2; }

TlsResult<std::variant<bindings::TlsSealKey, bindings::TlsOpenKey, bindings::AeadKey>> make_key(
    AeadCipher aead, std::span<const std::uint8_t> key, RecordProtection::Direction direction,
    bindings::TlsVersion version) {
  const auto failed = [] { return refuse(Alert::kInternalError, "record key setup failed"); };
  // One key type serves both directions here, so direction and version play no part.
  if (aead == AeadCipher::kChaCha20Poly1305) {
    auto made = bindings::AeadKey::create(bindings::kAeadChaCha20Poly1305, key);
    if (!made) return failed();
    return *std::move(made);
  }
  if (direction == RecordProtection::Direction::kSeal) {
    auto made = bindings::aead::tls_key_init(tls_algorithm_id(aead), key);
    if (!made) return failed();
    return *std::move(made);
  }
  auto made = bindings::aead::tls_key_init(tls_algorithm_id(aead), version, key);
  if (!made) return failed();
  return *std::move(made);
}

}  // namespace

TlsResult<RecordProtection> RecordProtection::create(const CipherSuite& suite, const Secret& traffic_secret,
                                                     Direction direction) {
  bindings::SecretBytes key;
  key.resize(suite.key_len);
  // The labels alone separate key from IV, as both come from the same secret with an empty
  // context.
  expand_label(*suite.hash, traffic_secret.bytes(), "key", {}, key.bytes());
  bindings::SecretBytes iv;
  iv.resize(bindings::kAeadNonceLen);
  expand_label(*suite.hash, traffic_secret.bytes(), "iv", {}, iv.bytes());
  auto made = make_key(suite.aead, key.bytes(), direction, bindings::TlsVersion::kTls13);
  if (!made) return std::unexpected(std::move(made.error()));
  return RecordProtection(*std::move(made), std::move(iv), Layout::kTls13);
}

TlsResult<RecordProtection> RecordProtection::create_tls12(const CipherSuite& suite, std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> iv, Direction direction) {
  // next_nonce() indexes the IV without a bounds check, so a wrong length has to be stopped here.
  if (key.size() != suite.key_len || iv.size() != bindings::kAeadNonceLen) {
    return refuse(Alert::kInternalError, "record key setup failed");
  }
  auto made = make_key(suite.aead, key, direction, bindings::TlsVersion::kTls12);
  if (!made) return std::unexpected(std::move(made.error()));
  const auto layout = suite.aead == AeadCipher::kChaCha20Poly1305 ? Layout::kTls12 : Layout::kTls12ExplicitNonce;
  return RecordProtection(*std::move(made), bindings::SecretBytes(iv), layout);
}

const bindings::AeadOperations& RecordProtection::operations() const {
  // The explicit return type makes each alternative convert to its common base by reference. The
  // result points into key_ and must not outlive this object.
  return std::visit([](const auto& key) -> const bindings::AeadOperations& { return key; }, key_);
}

TlsResult<bindings::AeadNonce> RecordProtection::next_nonce() {
  // Stopping at the maximum keeps the counter from wrapping to 0, which would repeat nonces under
  // the same key.
  if (sequence_ == std::numeric_limits<std::uint64_t>::max()) {
    return refuse(Alert::kInternalError, "record sequence number exhausted");
  }
  bindings::AeadNonce nonce{};
  const auto iv = iv_.bytes();
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = iv[i];
  for (std::size_t i = 0; i < 8; ++i) {
    // XORs the sequence number, big-endian, into the last 8 bytes of the IV. Sequence 0x0102
    // changes the last byte by 02 and the one before by 01.
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  }
  // Advances before the AEAD runs, so a record that then fails has still used up its number.
  ++sequence_;
  return nonce;
}

TlsResult<void> RecordProtection::seal(ContentType type, std::span<const std::uint8_t> content,
                                       std::vector<std::uint8_t>& out, std::size_t padding) {
  if (layout_ != Layout::kTls13) return seal_tls12(type, content, out);
  // Content, one type byte and padding: 100 bytes with 27 of padding make 128. With a 16-byte tag
  // the header says 144 and the whole record takes 149 bytes. A size refused below uses no
  // sequence number.
  const std::size_t inner_len = content.size() + 1 + padding;
  if (content.size() > kMaxPlaintextLen || inner_len > kMaxPlaintextLen + 1) {
    return refuse(Alert::kInternalError, "record content over the limit");
  }
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  // The outer type is always application data, with the real one encrypted inside. The header
  // doubles as additional data, so its length must already include the tag.
  const auto header = record_header(ContentType::kApplicationData, inner_len + bindings::kAeadTagLen);
  const std::size_t start = out.size();
  out.insert(out.end(), header.begin(), header.end());
  // The content must not lie inside out, which may reallocate as it grows.
  out.insert(out.end(), content.begin(), content.end());
  out.push_back(static_cast<std::uint8_t>(type));
  out.resize(out.size() + padding);
  // Taken only after the last growth before sealing, since a reallocation would leave the span
  // dangling.
  const auto body = std::span(out).subspan(start + kRecordHeaderLen, inner_len);
  const auto tag = operations().seal_detached_tag(*nonce, header, body);
  if (!tag) {
    // Cuts the half-built record off again, so on failure out keeps the length it came with.
    out.resize(start);
    return refuse(Alert::kInternalError, "record sealing failed");
  }
  out.insert(out.end(), tag->begin(), tag->end());
  return {};
}

TlsResult<std::pair<ContentType, std::span<std::uint8_t>>> RecordProtection::open(const Record& record) {
  if (layout_ != Layout::kTls13) return open_tls12(record);
  // Refuses every other outer type, so a caller that tolerates a plain change_cipher_spec must
  // filter it out beforehand.
  if (record.type != ContentType::kApplicationData) {
    return refuse(Alert::kUnexpectedMessage, "unprotected record after the keys changed");
  }
  if (record.fragment.size() > kMaxCiphertextLen) {
    return refuse(Alert::kRecordOverflow, "protected record over the limit");
  }
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  if (record.fragment.size() < bindings::kAeadTagLen) {
    return refuse(Alert::kBadRecordMac, "record failed authentication");
  }
  // Decrypts over the record's own bytes, so the content returned is valid only as long as the
  // record's fragment.
  auto plaintext = operations().open(*nonce, record.header, record.fragment);
  if (!plaintext) return refuse(Alert::kBadRecordMac, "record failed authentication");
  if (plaintext->size() > kMaxPlaintextLen + 1) {
    return refuse(Alert::kRecordOverflow,
                  fmt::format("record plaintext of {} bytes over the limit", plaintext->size()));
  }
  // Padding is zeros and no valid type is zero, so the last nonzero byte is the type. For 68 69 17
  // 00 00 that is 0x17, application data, with content 68 69.
  std::span<std::uint8_t> inner = *plaintext;
  while (!inner.empty() && inner.back() == 0) inner = inner.first(inner.size() - 1);
  if (inner.empty()) return refuse(Alert::kUnexpectedMessage, "protected record without a content type");
  const auto type = inner.back();
  if (type < static_cast<std::uint8_t>(ContentType::kChangeCipherSpec) ||
      type > static_cast<std::uint8_t>(ContentType::kApplicationData)) {
    return refuse(Alert::kUnexpectedMessage, fmt::format("protected record of unknown content type {}", type));
  }
  return std::pair{static_cast<ContentType>(type), inner.first(inner.size() - 1)};
}

}  // namespace kelvo::platform::tls
