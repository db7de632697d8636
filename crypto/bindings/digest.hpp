// Hashing for the rest of the program: the digest algorithms it uses, one-shot
// digests and an incremental context, over the crypto library's digest layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <qiz-lc/digest.h>

namespace kelvo::crypto::bindings {

// Identifies an algorithm; the value is stable.
enum class AlgorithmId : std::uint8_t {
  kSha1 = 0,
  kSha224 = 1,
  kSha256 = 2,
  kSha384 = 3,
  kSha512 = 4,
  kSha512_256 = 5,
  kSha3_256 = 6,
  kSha3_384 = 7,
  kSha3_512 = 8,
};

// "SHA1", "SHA224", ..., "SHA512_256", "SHA3_256", ...
std::string_view name_of(AlgorithmId id);

// A static, read-only description of one algorithm.
struct DigestAlgorithm {
  // Writes the digest of len bytes at data to out.
  void (*one_shot)(const std::uint8_t* data, std::size_t len, std::uint8_t* out);
  std::size_t output_len;
  std::size_t chaining_len;  // state carried between blocks
  std::size_t block_len;
  std::uint64_t max_input_len;
  AlgorithmId id;

  friend bool operator==(const DigestAlgorithm& a, const DigestAlgorithm& b) { return a.id == b.id; }
};

// Prints the algorithm's name.
std::ostream& operator<<(std::ostream& out, const DigestAlgorithm& algorithm);

inline constexpr std::size_t kMaxDigestLen = 64;

// A finished digest: a plain value with no heap storage.
class DigestOutput {
 public:
  DigestOutput(const DigestAlgorithm& algorithm, const std::array<std::uint8_t, kMaxDigestLen>& value)
      : algorithm_(&algorithm), value_(value) {}

  const DigestAlgorithm& algorithm() const { return *algorithm_; }
  // The algorithm's output length of bytes.
  std::span<const std::uint8_t> bytes() const { return {value_.data(), algorithm_->output_len}; }

  friend bool operator==(const DigestOutput& a, const DigestOutput& b) = default;

 private:
  const DigestAlgorithm* algorithm_;
  std::array<std::uint8_t, kMaxDigestLen> value_;  // zero after the digest
};

namespace digest {

void sha256_one_shot(const std::uint8_t* data, std::size_t len, std::uint8_t* out);
void sha384_one_shot(const std::uint8_t* data, std::size_t len, std::uint8_t* out);
void sha512_one_shot(const std::uint8_t* data, std::size_t len, std::uint8_t* out);

inline constexpr std::uint64_t kNoInputLimit = std::numeric_limits<std::uint64_t>::max();

inline constexpr DigestAlgorithm kSha256 = {sha256_one_shot, 32, 32, 64, kNoInputLimit, AlgorithmId::kSha256};
inline constexpr DigestAlgorithm kSha384 = {sha384_one_shot, 48, 64, 128, kNoInputLimit, AlgorithmId::kSha384};
inline constexpr DigestAlgorithm kSha512 = {sha512_one_shot, 64, 64, 128, kNoInputLimit, AlgorithmId::kSha512};

// The library's method for the algorithm; a missing one is fatal.
const EVP_MD* evp_md_for(const DigestAlgorithm& algorithm);

// The whole digest of data in one call; cannot fail.
DigestOutput digest(const DigestAlgorithm& algorithm, std::span<const std::uint8_t> data);

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

}  // namespace digest

// An incremental digest. Movable; copied only by clone(); used by one thread
// at a time. Failures of the library are fatal.
class DigestContext {
 public:
  explicit DigestContext(const DigestAlgorithm& algorithm);
  ~DigestContext();
  DigestContext(DigestContext&& other) noexcept;
  DigestContext& operator=(DigestContext&& other) noexcept;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  const DigestAlgorithm& algorithm() const { return *algorithm_; }

  // Fatal once the message would exceed the algorithm's maximum input.
  void update(std::span<const std::uint8_t> data);
  DigestOutput finish() &&;
  DigestContext clone() const;
  // The digest of what was fed so far; the context keeps running.
  DigestOutput finish_copy() const;

 private:
  DigestContext(const DigestAlgorithm& algorithm, std::uint64_t message_len);

  const DigestAlgorithm* algorithm_;
  EVP_MD_CTX ctx_;
  std::uint64_t message_len_ = 0;
};

}  // namespace kelvo::crypto::bindings
