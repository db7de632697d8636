/*
 * Signs the chunks and trailers of a message so that each signature covers the one before it. A
 * builder gathers the signing parameters, the signer derives a key from them and signs a short
 * text that includes its running signature, and the result replaces that running signature. Calls
 * therefore have to follow the order in which the parts are sent, with the trailers after the last
 * chunk. Helpers bring trailers into one canonical text before they are hashed.
 */
#include "sdk/qiz-runtime/auth/zentag/message_signer.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/qiz-credential-types/credentials.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"
#include "sdk/qiz-zentag/sign/v4.hpp"

namespace qiz::runtime::auth::zentag {
namespace {

namespace v4 = qiz::zentag::sign::v4;
using qiz::credential_types::Credentials;

// The algorithm name is the first line of the text to sign, so a chunk and a trailer block never
// share the same text.
constexpr std::string_view kChunkAlgorithm = "QIZ4-HMAC-SHA256-PAYLOAD";
constexpr std::string_view kTrailerAlgorithm = "QIZ4-HMAC-SHA256-TRAILER";
// Fills the line before the chunk's own hash in each chunk's text to sign; the trailer text has no
// such line.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the white-space character `text` starts with (at_end: ends
// with), 0 when there is none.
std::size_t space_length(std::string_view text, bool at_end) {
  // Needed before front() and back(), which are undefined on an empty view.
  if (text.empty()) return 0;
  if (is_ascii_space(at_end ? text.back() : text.front())) return 1;
  for (const auto space : kWideSpaces) {
    // The whole encoded character is matched and its full length returned, two or three bytes, so
    // trimming never leaves part of one behind.
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Text made up only of white space is emptied by the first loop, and the second then stops at
// once. The result is a view into the caller's text.
std::string_view trim_unicode_space(std::string_view text) {
  while (const std::size_t length = space_length(text, false)) text.remove_prefix(length);
  while (const std::size_t length = space_length(text, true)) text.remove_suffix(length);
  return text;
}

}  // namespace

SigningParamsBuilder& SigningParamsBuilder::identity(const qiz::forgix::runtime_api::Identity& identity) {
  // Only the address is kept, so the identity must stay alive until build() has run.
  identity_ = &identity;
  return *this;
}
SigningParamsBuilder& SigningParamsBuilder::region(std::string_view region) {
  region_ = region;
  return *this;
}
SigningParamsBuilder& SigningParamsBuilder::name(std::string_view name) {
  name_ = name;
  return *this;
}
SigningParamsBuilder& SigningParamsBuilder::time(types::SystemTime time) {
  time_ = time;
  return *this;
}
SigningParamsBuilder& SigningParamsBuilder::settings(http_request::SigningSettings settings) {
  settings_ = std::move(settings);
  return *this;
}

// Reports the first missing part in the order of the checks. It consumes the builder, because the
// settings are moved out, so a builder serves for one call.
std::expected<http_request::SigningParams, BuildError> SigningParamsBuilder::build() && {
  if (!identity_) return std::unexpected(BuildError{"identity is required"});
  if (!region_) return std::unexpected(BuildError{"region is required"});
  if (!name_) return std::unexpected(BuildError{"name is required"});
  if (!time_) return std::unexpected(BuildError{"time is required"});
  if (!settings_) return std::unexpected(BuildError{"settings are required"});
  return http_request::SigningParams{*identity_, *region_, *name_, *time_, std::move(*settings_)};
}

// Gives one "name:value" line per value, sorted by name: x-b with " 2 " and x-a with "1" become
// "x-a:1\nx-b:2\n". The sort is stable, so repeated values of one name keep their order, which
// affects the hash. No trailers give an empty text.
std::string canonical_trailers(const qiz::forgix::runtime_api::Headers& trailers) {
  // The pairs are views into the trailers, which must not change while the text is built.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& entry : trailers.entries()) {
    for (const auto& value : entry.values) pairs.emplace_back(entry.name, value.as_str());
  }
  // Names are stored lower-case already.
  std::ranges::stable_sort(pairs, {}, &std::pair<std::string_view, std::string_view>::first);
  std::string text;
  for (const auto& [name, value] : pairs) {
    text.append(name).append(":").append(trim_unicode_space(value)).append("\n");
  }
  return text;
}

// The running signature passed in is the start of the chain: the first part signed is bound to it.
ZentagMessageSigner::ZentagMessageSigner(std::string running_signature, qiz::forgix::runtime_api::Identity identity,
                                         SigningRegion signing_region, SigningName signing_name,
                                         qiz::forgix::async::SharedTimeSource time,
                                         http_request::SigningSettings signing_settings)
    : running_signature_(std::move(running_signature)),
      identity_(std::move(identity)),
      signing_region_(std::move(signing_region)),
      signing_name_(std::move(signing_name)),
      time_(std::move(time)),
      signing_settings_(std::move(signing_settings)) {}

std::string ZentagMessageSigner::debug() const {
  return fmt::format(
      "ZentagMessageSigner {{ running_signature: \"{}\", identity: {}, signing_region: {}, signing_name: {}, "
      "time: {}, signing_settings: {} }}",
      running_signature_, debug_text(identity_), debug_text(signing_region_), debug_text(signing_name_),
      debug_text(time_), debug_text(signing_settings_));
}

http_request::SigningParams ZentagMessageSigner::message_signing_params() const {
  SigningParamsBuilder builder;
  // The clock is read anew on each call, so every signature carries its own time.
  builder.identity(identity_).region(signing_region_.text).name(signing_name_.text).time(time_->now());
  builder.settings(signing_settings_);
  auto params = std::move(builder).build();
  // All five parts are set just above, so build() has nothing to miss; a failure here means the
  // two have drifted apart.
  if (!params) types::fatal("the message signer supplies every part of its params");
  return std::move(*params);
}

std::string ZentagMessageSigner::signature_with_previous(std::string_view algorithm, std::string_view tail) {
  // Taken once, so that the key, the date line and the scope agree on a single time even if the
  // clock passes midnight meanwhile.
  const http_request::SigningParams params = message_signing_params();
  const Credentials* credentials = params.identity.data<Credentials>();
  // An identity holding some other kind of data has no secret to derive a key from, so signing
  // cannot go on.
  if (!credentials) types::fatal("identity must contain credentials");
  const auto key = v4::generate_signing_key(credentials->secret_access_key(), params.time, params.region, params.name);
  const std::string scope = v4::SigningScope{params.time, params.region, params.name}.to_string();
  const std::string string_to_sign =
      fmt::format("{}\n{}\n{}\n{}\n{}", algorithm, v4::format_date_time(params.time), scope, running_signature_, tail);
  // The old signature is already part of the text, so it can be replaced now. Each call moves the
  // chain on: signing the same chunk twice gives two different texts to sign.
  running_signature_ = v4::calculate_signature(key.bytes(), string_to_sign);
  return running_signature_;
}

std::expected<std::string, http_request::SigningError> ZentagMessageSigner::chunk_signature(
    std::span<const std::uint8_t> chunk) {
  // The tail is two lines, the fixed hash and then the hash of the chunk's bytes. An empty chunk
  // is signed in the same way and also advances the chain.
  const std::string tail = std::string(kEmptySha256) + "\n" + v4::sha256_hex_string(chunk);
  return signature_with_previous(kChunkAlgorithm, tail);
}

std::expected<std::string, http_request::SigningError> ZentagMessageSigner::trailer_signature(
    const qiz::forgix::runtime_api::Headers& trailers) {
  // The tail here is a single hash, taken over the canonical text rather than the headers as they
  // were given, so the order of differing names does not matter.
  return signature_with_previous(kTrailerAlgorithm, v4::sha256_hex_string(canonical_trailers(trailers)));
}

}  // namespace qiz::runtime::auth::zentag
