// The capability word's bits and the rules that derive it. Detection is a
// pure function of what the platform reports, so every rule can be checked on
// any machine; only platform_caps() touches the hardware.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qiz::lc::cpucap {

inline constexpr std::uint32_t kAdvancedSimd = 0x1;
inline constexpr std::uint32_t kAes = 0x4;
inline constexpr std::uint32_t kSha1 = 0x8;
inline constexpr std::uint32_t kSha256 = 0x10;
inline constexpr std::uint32_t kPmull = 0x20;
inline constexpr std::uint32_t kSha512 = 0x40;
inline constexpr std::uint32_t kNeoverseServerCore = 0x80;
inline constexpr std::uint32_t kSha3 = 0x800;
inline constexpr std::uint32_t kNeoverseV1 = 0x1000;
inline constexpr std::uint32_t kWideMultiplier = 0x2000;  // never detected
inline constexpr std::uint32_t kNeoverseV2 = 0x4000;
inline constexpr std::uint32_t kDit = 0x8000 | 0x10000;
inline constexpr std::uint32_t kRndr = 0x20000;
inline constexpr std::uint32_t kNeoverseV3 = 0x40000;

// Cores with the wide multiplier.
inline constexpr std::uint32_t kWideMultiplierCores = kNeoverseV1 | kWideMultiplier | kNeoverseV2 | kNeoverseV3;
// Keccak's choices.
inline constexpr std::uint32_t kKeccakTunedCores = kNeoverseV1 | kNeoverseV2 | kNeoverseV3;
inline constexpr std::uint32_t kKeccakCoreMask = kKeccakTunedCores | kNeoverseServerCore;

// Which twin of a routine that has three runs for a capability word: the
// `_alt` code (whole-word multiplies) on cores with the wide multiplier, the
// plain AArch64 code (Advanced SIMD) elsewhere when the word allows it, and
// the portable code otherwise.
enum class Twin { kPortable, kPlain, kAlt };

constexpr Twin choose_twin(std::uint32_t word) {
  if ((word & kWideMultiplierCores) != 0) {
    return Twin::kAlt;
  }
  return (word & kAdvancedSimd) != 0 ? Twin::kPlain : Twin::kPortable;
}

// What the platform reports: the two hardware-capability words of the
// auxiliary vector and MIDR_EL1 (meaningful only when hwcap allows reading it).
struct PlatformCaps {
  std::uint64_t hwcap = 0;
  std::uint64_t hwcap2 = 0;
  std::uint64_t midr = 0;
};

// The override asked for bits the hardware did not report.
struct OverrideRefused {
  std::uint32_t found;
  std::uint32_t requested;
};

// The word the hardware gives, before any override.
std::uint32_t detect(const PlatformCaps& caps);

// Applies an OPENSSL_armcap text ("~bits" clears, "|bits" adds, "bits"
// replaces; hexadecimal after "0x", else decimal) to the word. Text without a
// number leaves the word unchanged.
std::expected<std::uint32_t, OverrideRefused> apply_override(std::uint32_t word, std::string_view text);

// Detection followed by the override (env may be null). Without Advanced SIMD
// the word is zero and the environment is not consulted.
std::expected<std::uint32_t, OverrideRefused> capability_word(const PlatformCaps& caps, const char* env);

// The message printed before the process aborts on a refused override.
std::string fatal_text(const OverrideRefused& refused);

// capability_word, printing fatal_text to standard error and aborting when the
// override is refused.
std::uint32_t capability_word_or_abort(const PlatformCaps& caps, const char* env);

// Reads the platform; all zero except on AArch64 Linux.
PlatformCaps platform_caps();

}  // namespace qiz::lc::cpucap
