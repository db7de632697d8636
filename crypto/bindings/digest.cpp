/*
 * Maps algorithm ids to names and library methods through one table, and computes digests either
 * in one call or piece by piece. A one-shot digest goes through the function pointer in the
 * algorithm's description. A context instead looks up the library method when built, counts the
 * bytes it is fed and is used up by finish. Clones carry the count along with the hash state.
 */
#include "crypto/bindings/digest.hpp"

#include <ostream>
#include <string>
#include <utility>

#include <qiz-lc/sha.h>

#include "crypto/bindings/fatal.hpp"
#include "shared-types/hex.hpp"

namespace kelvo::crypto::bindings {
namespace {

// Holds a function pointer because the library hands out its methods through calls, which a
// constexpr table could not make.
struct IdEntry {
  std::string_view name;
  const EVP_MD* (*method)();
};

// Indexed by AlgorithmId.
constexpr IdEntry kIds[] = {
    {"SHA1", EVP_sha1},         {"SHA224", EVP_sha224},     {"SHA256", EVP_sha256},
    {"SHA384", EVP_sha384},     {"SHA512", EVP_sha512},     {"SHA512_256", EVP_sha512_256},
    {"SHA3_256", EVP_sha3_256}, {"SHA3_384", EVP_sha3_384}, {"SHA3_512", EVP_sha3_512},
};

// There is no range check, so id must be a declared enumerator and the rows must keep the enum's
// order: kSha512_256 is 5 and picks the sixth row.
const IdEntry& entry(AlgorithmId id) { return kIds[static_cast<std::size_t>(id)]; }

}  // namespace

std::string_view name_of(AlgorithmId id) { return entry(id).name; }

std::ostream& operator<<(std::ostream& out, const DigestAlgorithm& algorithm) { return out << name_of(algorithm.id); }

namespace digest {

// These wrappers drop the library functions' return value to fit the void one_shot pointer. out
// needs room for 32, 48 and 64 bytes respectively.
void sha256_one_shot(const std::uint8_t* data, std::size_t len, std::uint8_t* out) { SHA256(data, len, out); }
void sha384_one_shot(const std::uint8_t* data, std::size_t len, std::uint8_t* out) { SHA384(data, len, out); }
void sha512_one_shot(const std::uint8_t* data, std::size_t len, std::uint8_t* out) { SHA512(data, len, out); }

const EVP_MD* evp_md_for(const DigestAlgorithm& algorithm) {
  const IdEntry& found = entry(algorithm.id);
  const EVP_MD* md = found.method();
  if (md == nullptr) {
    fatal("Digest algorithm not found: " + std::string(found.name));
  }
  return md;
}

DigestOutput digest(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> data) {
  // Zeroed first because DigestOutput's equality compares all 64 bytes: SHA-256 writes 32 and the
  // other 32 must match too.
  std::array<std::uint8_t, kMaxDigestLen> value{};
  algorithm.one_shot(data.data(), data.size(), value.data());
  return DigestOutput(algorithm, value);
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  return shared_types::encode_hex(digest(kSha256, data).bytes());
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace digest

DigestContext::DigestContext(const DigestAlgorithm& algorithm) : DigestContext(algorithm, 0) {
  if (EVP_DigestInit_ex(&ctx_, digest::evp_md_for(algorithm), nullptr) != 1) {
    // fatal aborts without running destructors, so the context is cleaned up by hand.
    EVP_MD_CTX_cleanup(&ctx_);
    fatal("unexpected failure of the crypto library: EVP_DigestInit_ex");
  }
}

// Leaves the context with no digest chosen; the caller must initialise it or copy another context
// into it.
DigestContext::DigestContext(const DigestAlgorithm& algorithm, std::uint64_t message_len)
    : algorithm_(&algorithm), message_len_(message_len) {
  EVP_MD_CTX_init(&ctx_);
}

DigestContext::~DigestContext() { EVP_MD_CTX_cleanup(&ctx_); }

// The C context holds no pointer to itself, so moving it is a byte copy that
// leaves the source empty.
DigestContext::DigestContext(DigestContext&& other) noexcept
    : algorithm_(other.algorithm_), ctx_(other.ctx_), message_len_(other.message_len_) {
  // Both objects now hold the same state, so the source is reset to keep its destructor from
  // cleaning up what this one owns.
  EVP_MD_CTX_init(&other.ctx_);
}

DigestContext& DigestContext::operator=(DigestContext&& other) noexcept {
  // On self-assignment the cleanup would destroy the very state about to be copied.
  if (this != &other) {
    EVP_MD_CTX_cleanup(&ctx_);
    algorithm_ = other.algorithm_;
    ctx_ = other.ctx_;
    message_len_ = other.message_len_;
    EVP_MD_CTX_init(&other.ctx_);
  }
  return *this;
}

void DigestContext::update(std::span<const std::uint8_t> data) {
  const std::uint64_t len = data.size();
  // message_len_ never passes the maximum, so this subtraction cannot wrap, while adding len to
  // the count could. With a maximum of 100 and 90 counted, 10 more bytes pass and 11 are fatal.
  if (len > algorithm_->max_input_len - message_len_) {
    fatal("digest update failed");
  }
  message_len_ += len;
  if (EVP_DigestUpdate(&ctx_, data.data(), data.size()) != 1) {
    fatal("digest update failed");
  }
}

DigestOutput DigestContext::finish() && {
  std::array<std::uint8_t, kMaxDigestLen> value{};
  unsigned out_len = 0;
  // EVP_DigestFinal cleans the context up whatever the result.
  if (EVP_DigestFinal(&ctx_, value.data(), &out_len) != 1) {
    fatal("EVP_DigestFinal failed");
  }
  return DigestOutput(*algorithm_, value);
}

DigestContext DigestContext::clone() const {
  // Starting from the same count keeps the input limit on the whole message: after 40 bytes, the
  // clone also stands at 40.
  DigestContext copy(*algorithm_, message_len_);
  if (EVP_MD_CTX_copy(&copy.ctx_, &ctx_) != 1) {
    fatal("Unable to clone DigestContext: EVP_MD_CTX_copy failed");
  }
  return copy;
}

// The clone is a temporary, which lets the rvalue-only finish run on it.
DigestOutput DigestContext::finish_copy() const { return clone().finish(); }

}  // namespace kelvo::crypto::bindings
