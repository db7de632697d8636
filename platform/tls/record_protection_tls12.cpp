// TLS 1.2 AEAD records: the content type stays outside, the additional data
// is the sequence number and the record's plaintext header (RFC 5246,
// section 6.2.3.3), and AES-GCM carries the nonce's last 8 bytes in front of
// the ciphertext (RFC 5288); ChaCha20-Poly1305 carries none (RFC 7905).
#include <array>

#include <fmt/format.h>

#include "platform/tls/record_protection.hpp"

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

namespace {

constexpr std::size_t kExplicitNonceLen = 8;
// The first 4 bytes of the nonce never travel; both sides take them from the IV.
constexpr std::size_t kImplicitNonceLen = bindings::kAeadNonceLen - kExplicitNonceLen;

// Binds each record to its position, type and length. Sequence 1 with 300 bytes of application
// data gives seven zero bytes, then 01 17 03 03 01 2c.
std::array<std::uint8_t, 13> additional_data(std::uint64_t sequence, ContentType type, std::size_t plaintext_len) {
  std::array<std::uint8_t, 13> ad{};
  for (std::size_t i = 0; i < 8; ++i) ad[i] = static_cast<std::uint8_t>(sequence >> (8 * (7 - i)));
  ad[8] = static_cast<std::uint8_t>(type);
  ad[9] = kLegacyRecordVersion >> 8;
  ad[10] = kLegacyRecordVersion & 0xff;
  // This is the plaintext length, not the one on the wire, which for AES-GCM is 300 + 8 + 16 = 324
  // in the same example.
  ad[11] = static_cast<std::uint8_t>(plaintext_len >> 8);
  ad[12] = static_cast<std::uint8_t>(plaintext_len);
  return ad;
}

}  // namespace

TlsResult<void> RecordProtection::seal_tls12(ContentType type, std::span<const std::uint8_t> content,
                                             std::vector<std::uint8_t>& out) {
  if (content.size() > kMaxPlaintextLen) return refuse(Alert::kInternalError, "record content over the limit");
  // Saved first because next_nonce() advances sequence_, while the additional data needs the
  // number this record was given.
  const std::uint64_t sequence = sequence_;
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  const std::size_t explicit_len = layout_ == Layout::kTls12ExplicitNonce ? kExplicitNonceLen : 0;
  const auto header = record_header(type, explicit_len + content.size() + bindings::kAeadTagLen);
  const std::size_t start = out.size();
  out.insert(out.end(), header.begin(), header.end());
  // With an explicit length of 0 this range is empty and nothing is written. Otherwise it sends
  // the nonce's tail, the IV's last 8 bytes already XORed with the sequence number, so it differs
  // for every record under this key.
  out.insert(out.end(), nonce->end() - static_cast<std::ptrdiff_t>(explicit_len), nonce->end());
  out.insert(out.end(), content.begin(), content.end());
  // Leaves out the explicit nonce, which is sent in the clear and must not be encrypted.
  const auto body = std::span(out).subspan(start + kRecordHeaderLen + explicit_len, content.size());
  const auto tag = operations().seal_detached_tag(*nonce, additional_data(sequence, type, content.size()), body);
  if (!tag) {
    out.resize(start);
    return refuse(Alert::kInternalError, "record sealing failed");
  }
  out.insert(out.end(), tag->begin(), tag->end());
  return {};
}

TlsResult<std::pair<ContentType, std::span<std::uint8_t>>> RecordProtection::open_tls12(const Record& record) {
  const std::uint64_t sequence = sequence_;
  // Needed even when the peer sends its nonce part, since it also advances the sequence number
  // that the additional data relies on.
  auto nonce = next_nonce();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  std::span<std::uint8_t> sealed = record.fragment;
  if (layout_ == Layout::kTls12ExplicitNonce) {
    if (sealed.size() < kExplicitNonceLen + bindings::kAeadTagLen) {
      return refuse(Alert::kBadRecordMac, "record too short for its explicit nonce and tag");
    }
    // Overwrites all 8 bytes the sequence number was mixed into, leaving the 4 implicit ones from
    // the IV.
    std::ranges::copy(sealed.first(kExplicitNonceLen), nonce->begin() + kImplicitNonceLen);
    sealed = sealed.subspan(kExplicitNonceLen);
  } else if (sealed.size() < bindings::kAeadTagLen) {
    return refuse(Alert::kBadRecordMac, "record failed authentication");
  }
  // Cannot underflow, as both branches above made sure of room for the tag. A 324-byte AES-GCM
  // fragment leaves 316 after the nonce and 300 of plaintext. The size is known before decryption,
  // so the limit is applied first.
  const std::size_t plaintext_len = sealed.size() - bindings::kAeadTagLen;
  if (plaintext_len > kMaxPlaintextLen) {
    return refuse(Alert::kRecordOverflow, fmt::format("record plaintext of {} bytes over the limit", plaintext_len));
  }
  auto plaintext = operations().open(*nonce, additional_data(sequence, record.type, plaintext_len), sealed);
  if (!plaintext) return refuse(Alert::kBadRecordMac, "record failed authentication");
  return std::pair{record.type, *plaintext};
}

}  // namespace kelvo::platform::tls
