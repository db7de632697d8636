/*
 * Compares the server's first certificate byte for byte with a pinned one and, on a match, takes
 * the public key out of the pinned copy. The key is found by a small DER walk: next_element peels
 * one element at a time off a span, and subject_public_key_info counts its way to the key without
 * decoding the fields it passes.
 */
#include "platform/tls/testing/pinned_certificate_verifier.hpp"

#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls::testing {

namespace {

struct Element {
  std::uint8_t tag;
  std::span<const std::uint8_t> whole;  // tag, length and contents
  std::span<const std::uint8_t> contents;
};

// One DER element from the front of `data`, which then points past it.
std::optional<Element> next_element(std::span<const std::uint8_t>& data) {
  WireReader reader(data);
  const auto tag = reader.u8();
  const auto first = reader.u8();
  if (!tag || !first) return std::nullopt;
  std::size_t length = *first;
  // Long form: the low seven bits count the big-endian length bytes that follow. 0x82 0x01 0x0a
  // has a count of 2 and a length of 266.
  if (*first & 0x80) {
    const std::size_t count = *first & 0x7f;
    const auto bytes = reader.bytes(count);
    // A count of 0 is the indefinite form, which DER forbids; the limit of 4 keeps the length
    // within 32 bits.
    if (!bytes || count == 0 || count > 4) return std::nullopt;
    length = 0;
    for (const auto byte : *bytes) length = (length << 8) | byte;
  }
  const std::size_t header = data.size() - reader.remaining();
  const auto contents = reader.bytes(length);
  if (!contents) return std::nullopt;
  Element element{*tag, data.first(header + length), *contents};
  // `data` moves only on success; a failed call leaves it where it was.
  data = data.subspan(header + length);
  return element;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> subject_public_key_info(std::span<const std::uint8_t> certificate) {
  constexpr std::uint8_t kSequence = 0x30;
  constexpr std::uint8_t kVersionTag = 0xa0;
  const auto outer = next_element(certificate);
  if (!outer || outer->tag != kSequence) return std::nullopt;
  auto body = outer->contents;
  const auto tbs = next_element(body);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  auto fields = tbs->contents;
  // version, serialNumber, signature, issuer, validity, subject, then the key.
  auto field = next_element(fields);
  // The version is optional. When present, five steps lead from it to the subject; otherwise the
  // first field is serialNumber and four are enough.
  int skip = field && field->tag == kVersionTag ? 5 : 4;
  for (; field && skip > 0; --skip) field = next_element(fields);
  // If a step above failed, `fields` did not move and this call fails as well, so one check covers
  // both.
  field = next_element(fields);
  if (!field || field->tag != kSequence) return std::nullopt;
  return std::vector<std::uint8_t>(field->whole.begin(), field->whole.end());
}

TlsResult<std::vector<std::uint8_t>> PinnedCertificateVerifier::verify_server(
    std::span<const std::vector<std::uint8_t>> chain, std::string_view) const {
  if (chain.front() != certificate_) return refuse(Alert::kBadCertificate, "server certificate is not the pinned one");
  auto key = subject_public_key_info(certificate_);
  if (!key) return refuse(Alert::kBadCertificate, "pinned certificate does not parse");
  return *std::move(key);
}

}  // namespace kelvo::platform::tls::testing
