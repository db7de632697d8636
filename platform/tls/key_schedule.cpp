/*
 * Derives the TLS 1.3 secrets as a chain of HKDF extractions, with labelled expansions branching
 * off it. KeySchedule holds the newest link in current_: the constructor makes the first,
 * add_shared_secret the second and add_zero_secret the third, and they must run in that order.
 * traffic_secrets reads the current link without advancing it. The free functions work from a
 * given secret alone. A failing derivation ends the program instead of returning an error.
 */
#include "platform/tls/key_schedule.hpp"

#include <array>
#include <vector>

#include "crypto/bindings/fatal.hpp"
#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls {

namespace bindings = crypto::bindings;

namespace {

constexpr std::string_view kLabelPrefix = "tls13 ";

// HKDF yields at most 255 hash lengths, 8160 bytes for SHA-256, far above the single hash length
// that the secrets here take.
void fill(const bindings::HkdfPrk& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  const std::array pieces{info};
  auto okm = prk.expand(pieces, out.size());
  if (!okm || !okm->fill(out)) bindings::fatal("TLS key schedule expansion failed");
}

bindings::HkdfPrk prk_of(const bindings::DigestAlgorithm& hash, std::span<const std::uint8_t> secret) {
  auto prk = bindings::HkdfPrk::from_bytes(hash, secret);
  if (!prk) bindings::fatal("TLS key schedule secret too long");
  return *std::move(prk);
}

// Encodes two bytes of length, then the prefixed label and the context, each after a one-byte
// size. For "finished" with no context and length 32 that is 2 + (1 + 14) + 1 = 18 bytes.
std::vector<std::uint8_t> hkdf_label(std::string_view label, std::span<const std::uint8_t> context,
                                     std::size_t length) {
  std::vector<std::uint8_t> info;
  WireWriter writer(info);
  writer.u16(static_cast<std::uint16_t>(length));
  writer.vector(1, [&] {
    writer.bytes(text_bytes(kLabelPrefix));
    writer.bytes(text_bytes(label));
  });
  writer.vector(1, [&] { writer.bytes(context); });
  return info;
}

void expand_label(const bindings::HkdfPrk& prk, std::string_view label, std::span<const std::uint8_t> context,
                  std::span<std::uint8_t> out) {
  fill(prk, hkdf_label(label, context, out.size()), out);
}

std::vector<std::uint8_t> zeros(const bindings::DigestAlgorithm& hash) {
  return std::vector<std::uint8_t>(hash.output_len);
}

}  // namespace

void expand_label(const bindings::DigestAlgorithm& hash, std::span<const std::uint8_t> secret, std::string_view label,
                  std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
  // The secret serves directly as the HKDF key; it is not extracted again.
  expand_label(prk_of(hash, secret), label, context, out);
}

Secret derive_secret(const bindings::HkdfPrk& secret, std::string_view label,
                     std::span<const std::uint8_t> transcript_hash) {
  Secret derived(secret.algorithm().output_len);
  expand_label(secret, label, transcript_hash, derived.bytes());
  return derived;
}

Secret next_traffic_secret(const bindings::DigestAlgorithm& hash, const Secret& secret) {
  Secret next(hash.output_len);
  // Each generation depends only on the one before, and HKDF cannot be run backwards to recover an
  // older secret.
  expand_label(hash, secret.bytes(), "traffic upd", {}, next.bytes());
  return next;
}

Secret finished_key(const bindings::DigestAlgorithm& hash, const Secret& base_secret) {
  Secret key(hash.output_len);
  expand_label(hash, base_secret.bytes(), "finished", {}, key.bytes());
  return key;
}

KeySchedule::KeySchedule(const bindings::DigestAlgorithm& hash)
    : hash_(&hash), current_(bindings::HkdfSalt(hash, zeros(hash)).extract(zeros(hash))) {}

void KeySchedule::extract_next(std::span<const std::uint8_t> input) {
  // The context is the hash of an empty message, 32 bytes for SHA-256, not an empty context; the
  // two give different salts.
  const auto empty_hash = bindings::digest::digest(*hash_, {});
  const Secret salt = derive_secret(current_, "derived", empty_hash.bytes());
  current_ = bindings::HkdfSalt(*hash_, salt.bytes()).extract(input);
}

void KeySchedule::add_shared_secret(std::span<const std::uint8_t> shared_secret) { extract_next(shared_secret); }

void KeySchedule::add_zero_secret() {
  extract_next(zeros(*hash_));
  // Switches traffic_secrets to the application labels, so handshake secrets have to be taken
  // before this.
  master_ = true;
}

TrafficSecrets KeySchedule::traffic_secrets(std::span<const std::uint8_t> transcript_hash) const {
  return {derive_secret(current_, master_ ? "c ap traffic" : "c hs traffic", transcript_hash),
          derive_secret(current_, master_ ? "s ap traffic" : "s hs traffic", transcript_hash)};
}

}  // namespace kelvo::platform::tls
