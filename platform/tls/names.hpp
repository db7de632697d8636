// Code points of the TLS registries the client speaks, by IANA name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvo::platform::tls {

namespace group {
inline constexpr std::uint16_t kSecp256r1 = 0x0017;
inline constexpr std::uint16_t kSecp384r1 = 0x0018;
inline constexpr std::uint16_t kX25519 = 0x001d;
inline constexpr std::uint16_t kX25519MlKem768 = 0x11ec;
}  // namespace group

std::optional<std::uint16_t> group_code(std::string_view name);
std::optional<std::uint16_t> signature_scheme_code(std::string_view name);

// RSASSA-PKCS1-v1_5 schemes: for certificates and TLS 1.2 only, never a TLS
// 1.3 CertificateVerify.
bool is_pkcs1_scheme(std::uint16_t scheme);

}  // namespace kelvo::platform::tls
