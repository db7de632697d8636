// The server's side of the message codecs, for the scripted server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/tls/messages.hpp"

namespace kelvo::platform::tls::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kRequestedSchemes[] = {0x0807};

// The client's hello as a server reads it; refuses nothing it can skip.
std::optional<ClientHello> decode_client_hello(std::span<const std::uint8_t> message);

// A ServerHello or HelloRetryRequest; `extra_extensions` are appended raw.
Bytes encode_server_hello(const ServerHello& hello, std::span<const std::uint8_t> extra_extensions = {});
// EncryptedExtensions with ALPN when given; `extra_extensions` appended raw.
Bytes encode_encrypted_extensions(const std::optional<std::string>& alpn,
                                  std::span<const std::uint8_t> extra_extensions = {});
// With signature_algorithms holding `schemes`; none when they are empty.
Bytes encode_certificate_request(std::span<const std::uint8_t> context,
                                 std::span<const std::uint16_t> schemes = kRequestedSchemes);
Bytes encode_new_session_ticket();

}  // namespace kelvo::platform::tls::testing
