/*
 * Turns the platform's capability report into the single word that routines consult, then lets an
 * environment text narrow it. Detection maps hardware-capability bits and the recognised core
 * models to word bits, and the override is applied to that result. A request for bits that were
 * not detected travels back as an error value, and only the outermost function turns it into a
 * message and an abort. The functions keep no state between calls, so a result depends on the
 * arguments alone.
 */
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::cpucap {
namespace {

// Linux AArch64 hardware-capability bits.
constexpr std::uint64_t kHwcapAsimd = 1u << 1;
constexpr std::uint64_t kHwcapAes = 1u << 3;
constexpr std::uint64_t kHwcapPmull = 1u << 4;
constexpr std::uint64_t kHwcapSha1 = 1u << 5;
constexpr std::uint64_t kHwcapSha2 = 1u << 6;
constexpr std::uint64_t kHwcapCpuid = 1u << 11;
constexpr std::uint64_t kHwcapSha3 = 1u << 17;
constexpr std::uint64_t kHwcapSha512 = 1u << 21;
constexpr std::uint64_t kHwcapDit = 1u << 24;
constexpr std::uint64_t kHwcap2Rng = 1u << 16;

struct Core {
  std::uint32_t midr;  // revision and variant cleared
  std::uint32_t bits;
};

// N1 carries only the shared server bit, so choose_twin does not pick the wide-multiplier code for
// it, as it does for the other three.
constexpr Core kRecognisedCores[] = {
    {0x410fd0c0, kNeoverseServerCore},                // Neoverse N1
    {0x410fd400, kNeoverseServerCore | kNeoverseV1},  // Neoverse V1
    {0x410fd4f0, kNeoverseServerCore | kNeoverseV2},  // Neoverse V2
    {0x410fd840, kNeoverseServerCore | kNeoverseV3},  // Neoverse V3
};

std::uint32_t core_bits(std::uint64_t midr) {
  // Clears bits 0 to 3 and 20 to 23, so every stepping of a core matches one entry: 0x411fd401
  // becomes 0x410fd400, which gives 0x1080.
  constexpr std::uint32_t kRevisionAndVariant = 0xf | (0xfu << 20);
  const auto masked = static_cast<std::uint32_t>(midr) & ~kRevisionAndVariant;
  for (const Core& core : kRecognisedCores) {
    if (core.midr == masked) {
      return core.bits;
    }
  }
  // An unknown core adds nothing and keeps its feature bits.
  return 0;
}

// Digits only, fitting 32 bits; anything else is no number.
bool parse_number(std::string_view text, std::uint32_t* out) {
  int base = 10;
  if (text.starts_with("0x")) {
    // from_chars does not accept a "0x" prefix itself, even in base 16.
    text.remove_prefix(2);
    base = 16;
  }
  const auto result = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  // Empty text, a leading space or plus sign, and values beyond 32 bits such as 0x100000000 all
  // report an error.
  return result.ec == std::errc{};
}

}  // namespace

std::uint32_t detect(const PlatformCaps& caps) {
  if ((caps.hwcap & kHwcapAsimd) == 0) {
    return 0;
  }
  std::uint32_t word = kAdvancedSimd;
  struct Rule {
    std::uint64_t hwcap_bit;
    std::uint32_t bits;
  };
  // Platform and word positions differ: hwcap 0x1a (Advanced SIMD, AES, PMULL) becomes 0x25. The
  // kDit entry sets two bits at once.
  constexpr Rule kRules[] = {
      {kHwcapAes, kAes},       {kHwcapPmull, kPmull},   {kHwcapSha1, kSha1}, {kHwcapSha2, kSha256},
      {kHwcapSha512, kSha512}, {kHwcapSha3, kSha3},     {kHwcapDit, kDit},
  };
  for (const Rule& rule : kRules) {
    if ((caps.hwcap & rule.hwcap_bit) != 0) {
      word |= rule.bits;
    }
  }
  // MIDR_EL1 is only readable when the kernel says so.
  if ((caps.hwcap & kHwcapCpuid) != 0) {
    word |= core_bits(caps.midr);
  }
  if ((caps.hwcap2 & kHwcap2Rng) != 0) {
    word |= kRndr;
  }
  return word;
}

std::expected<std::uint32_t, OverrideRefused> apply_override(std::uint32_t word, std::string_view text) {
  const char op = text.empty() ? '\0' : text.front();
  if (op == '~' || op == '|') {
    text.remove_prefix(1);
  }
  std::uint32_t requested;
  if (!parse_number(text, &requested)) {
    return word;
  }
  // Clearing can never add a bit, so it needs no check against the hardware: 0x25 with "~0x20"
  // gives 0x5.
  if (op == '~') {
    return word & ~requested;
  }
  // Bits can be switched off freely, but on only when the hardware has them.
  if (word != 0 && (requested & ~word) != 0) {
    return std::unexpected(OverrideRefused{word, requested});
  }
  // With word 0x25, "0x1" gives 0x1 and "|0x4" leaves 0x25, while "0x40" was refused above.
  return op == '|' ? word | requested : requested;
}

std::expected<std::uint32_t, OverrideRefused> capability_word(const PlatformCaps& caps, const char* env) {
  const std::uint32_t word = detect(caps);
  if (word == 0 || env == nullptr) {
    return word;
  }
  return apply_override(word, env);
}

std::string fatal_text(const OverrideRefused& refused) {
  // Each number prints as at most eight hexadecimal digits, so the message fits.
  char text[128];
  std::snprintf(text, sizeof text,
                "Fatal Error: HW capability found: 0x%02X, but HW capability requested: 0x%02X.\n",
                refused.found, refused.requested);
  return text;
}

std::uint32_t capability_word_or_abort(const PlatformCaps& caps, const char* env) {
  const auto word = capability_word(caps, env);
  if (!word) {
    std::fputs(fatal_text(word.error()).c_str(), stderr);
    std::abort();
  }
  return *word;
}

}  // namespace qiz::lc::cpucap
