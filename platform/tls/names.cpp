/*
 * Maps algorithm names to their 16-bit TLS code points by scanning small constant tables. Matching
 * is exact, including case, and a name that is not listed gives nullopt, so callers can tell an
 * unsupported name from a code.
 */
#include "platform/tls/names.hpp"

#include <array>
#include <utility>

namespace kelvo::platform::tls {

namespace {

using Entry = std::pair<std::string_view, std::uint16_t>;

// Groups with a constant in the header use it; the others are written as literals. An entry only
// makes the name resolvable and does not mean that a provider implements the group.
constexpr std::array kGroups = {
    Entry{"secp256r1", group::kSecp256r1},
    Entry{"secp384r1", group::kSecp384r1},
    Entry{"secp521r1", 0x0019},
    Entry{"X25519", group::kX25519},
    Entry{"X448", 0x001e},
    Entry{"X25519MLKEM768", group::kX25519MlKem768},
};

constexpr std::array kSignatureSchemes = {
    Entry{"rsa_pkcs1_sha256", 0x0401},
    Entry{"rsa_pkcs1_sha384", 0x0501},
    Entry{"rsa_pkcs1_sha512", 0x0601},
    Entry{"ecdsa_secp256r1_sha256", 0x0403},
    Entry{"ecdsa_secp384r1_sha384", 0x0503},
    Entry{"ecdsa_secp521r1_sha512", 0x0603},
    Entry{"rsa_pss_rsae_sha256", 0x0804},
    Entry{"rsa_pss_rsae_sha384", 0x0805},
    Entry{"rsa_pss_rsae_sha512", 0x0806},
    Entry{"ed25519", 0x0807},
    Entry{"ed448", 0x0808},
    Entry{"rsa_pss_pss_sha256", 0x0809},
    Entry{"rsa_pss_pss_sha384", 0x080a},
    Entry{"rsa_pss_pss_sha512", 0x080b},
    Entry{"mldsa44", 0x0904},
    Entry{"mldsa65", 0x0905},
    Entry{"mldsa87", 0x0906},
};

template <std::size_t N>
std::optional<std::uint16_t> lookup(const std::array<Entry, N>& table, std::string_view name) {
  for (const auto& [entry_name, code] : table) {
    if (entry_name == name) return code;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint16_t> group_code(std::string_view name) { return lookup(kGroups, name); }

std::optional<std::uint16_t> signature_scheme_code(std::string_view name) { return lookup(kSignatureSchemes, name); }

// Tests the low byte alone. Of the codes in the table above, 0x0401, 0x0501 and 0x0601 match,
// while 0x0804 does not.
bool is_pkcs1_scheme(std::uint16_t scheme) { return (scheme & 0xff) == 0x01; }

}  // namespace kelvo::platform::tls
