/*
 * Parses a ClientHello into a struct and builds the server's replies as complete handshake
 * messages. Parsing walks nested length-prefixed vectors: decode_client_hello checks the message's
 * framing and hands each extension body to read_client_extension, which fills in the matching
 * fields. Encoding goes the other way, with nested vector calls whose first argument is the width
 * in bytes of the length prefix and whose callback writes the contents. The functions keep no
 * state between calls, so hashing, splitting into records and encryption are left to the caller.
 */
#include "platform/tls/testing/server_messages.hpp"

#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls::testing {

namespace {

// Never fails. A body whose outer list cannot be read counts as an empty list, and an unknown type
// is skipped, so a damaged extension shows up as missing values in the hello and not as a refusal.
void read_client_extension(std::uint16_t type, std::span<const std::uint8_t> body, ClientHello& hello) {
  WireReader reader(body);
  switch (type) {
    case extension::kServerName: {
      WireReader list(reader.vector16().value_or(std::span<const std::uint8_t>{}));
      // Steps over the name type byte. Just the first entry of the list is read.
      list.u8();
      const auto name = list.vector16();
      if (name) hello.server_name = std::string(name->begin(), name->end());
      break;
    }
    case extension::kSupportedGroups: {
      WireReader list(reader.vector16().value_or(std::span<const std::uint8_t>{}));
      while (const auto group = list.u16()) hello.groups.push_back(*group);
      break;
    }
    case extension::kSignatureAlgorithms: {
      WireReader list(reader.vector16().value_or(std::span<const std::uint8_t>{}));
      while (const auto scheme = list.u16()) hello.signature_schemes.push_back(*scheme);
      break;
    }
    case extension::kKeyShare: {
      WireReader list(reader.vector16().value_or(std::span<const std::uint8_t>{}));
      // An entry takes two reads, so the end is tested before them. A truncated entry ends the
      // loop, and the shares read before it are kept.
      while (!list.empty()) {
        const auto group = list.u16();
        const auto share = list.vector16();
        if (!group || !share) break;
        hello.key_shares.push_back({*group, {share->begin(), share->end()}});
      }
      break;
    }
    case extension::kAlpn: {
      WireReader list(reader.vector16().value_or(std::span<const std::uint8_t>{}));
      while (const auto name = list.vector8()) hello.alpn.emplace_back(name->begin(), name->end());
      break;
    }
    case extension::kCookie:
      if (const auto cookie = reader.vector16()) hello.cookie = Bytes(cookie->begin(), cookie->end());
      break;
    case extension::kSupportedVersions: {
      WireReader list(reader.vector8().value_or(std::span<const std::uint8_t>{}));
      // Drops the legacy version that decode_client_hello put there. A TLS 1.3 client sends 0x0303
      // in that field, so without this a list of 0x0304 and 0x0303 would come out as three
      // versions.
      hello.versions.clear();
      while (const auto version = list.u16()) hello.versions.push_back(*version);
      break;
    }
    default:
      break;
  }
}

}  // namespace

std::optional<ClientHello> decode_client_hello(std::span<const std::uint8_t> message) {
  WireReader outer(message);
  const auto type = outer.u8();
  const auto body = outer.vector24();
  if (type != static_cast<std::uint8_t>(HandshakeType::kClientHello) || !body) return std::nullopt;
  WireReader reader(*body);
  ClientHello hello;
  const auto version = reader.u16();
  hello.versions = {version.value_or(0)};  // unless supported_versions says otherwise
  // The fields are read in wire order and tested together below, and none of them is dereferenced
  // before that test. A hello that stops before its extensions block is refused too, even though
  // TLS 1.2 allows it.
  const auto random = reader.bytes(hello.random.size());
  const auto session_id = reader.vector8();
  const auto suites = reader.vector16();
  const auto compression = reader.vector8();
  const auto extensions = reader.vector16();
  if (!version || !random || !session_id || !suites || !compression || !extensions) return std::nullopt;
  std::copy(random->begin(), random->end(), hello.random.begin());
  hello.session_id.assign(session_id->begin(), session_id->end());
  WireReader suite_list(*suites);
  while (const auto suite = suite_list.u16()) hello.cipher_suites.push_back(*suite);
  WireReader entries(*extensions);
  while (!entries.empty()) {
    const auto extension_type = entries.u16();
    const auto extension_body = entries.vector16();
    // Broken framing between extensions refuses the whole hello, because the start of the next one
    // can no longer be found.
    if (!extension_type || !extension_body) return std::nullopt;
    read_client_extension(*extension_type, *extension_body, hello);
  }
  return hello;
}

Bytes encode_server_hello(const ServerHello& hello, std::span<const std::uint8_t> extra_extensions) {
  return handshake_message(HandshakeType::kServerHello, [&](WireWriter& w) {
    w.u16(hello.legacy_version);
    // A HelloRetryRequest is a ServerHello with a fixed random. That value is what tells the
    // client which of the two it has received.
    w.bytes(hello.retry_request ? kHelloRetryRequestRandom : hello.random);
    w.vector(1, [&] { w.bytes(hello.session_id); });
    w.u16(hello.cipher_suite);
    // The compression method, null.
    w.u8(0);
    w.vector(2, [&] {
      if (hello.version) {
        w.u16(extension::kSupportedVersions);
        w.vector(2, [&] { w.u16(*hello.version); });
      }
      if (hello.key_share) {
        w.u16(extension::kKeyShare);
        w.vector(2, [&] {
          w.u16(hello.key_share->group);
          w.vector(2, [&] { w.bytes(hello.key_share->key_exchange); });
        });
      }
      // A HelloRetryRequest names the bare group under the same extension type that a ServerHello
      // uses for group and key. A caller sets one of the two fields, since setting both would
      // write the extension twice.
      if (hello.selected_group) {
        w.u16(extension::kKeyShare);
        w.vector(2, [&] { w.u16(*hello.selected_group); });
      }
      if (hello.cookie) {
        w.u16(extension::kCookie);
        w.vector(2, [&] { w.vector(2, [&] { w.bytes(*hello.cookie); }); });
      }
      // A value that is present but empty is still written, as a body holding the single length
      // byte 0. That is the form for an initial handshake.
      if (hello.renegotiation_info) {
        w.u16(extension::kRenegotiationInfo);
        w.vector(2, [&] { w.vector(1, [&] { w.bytes(*hello.renegotiation_info); }); });
      }
      if (hello.extended_master_secret) {
        w.u16(extension::kExtendedMasterSecret);
        // The body is empty because the extension's presence is the whole message.
        w.vector(2, [] {});
      }
      if (hello.alpn) {
        w.u16(extension::kAlpn);
        // Three lengths are nested here: extension body, protocol list and name. For "h2" the
        // bytes are 00 05, 00 03, 02, then the two letters.
        w.vector(2, [&] { w.vector(2, [&] { w.vector(1, [&] { w.bytes(text_bytes(*hello.alpn)); }); }); });
      }
      // Written inside the extensions vector, so the outer length covers it. The caller supplies
      // complete entries, each with its type and length.
      w.bytes(extra_extensions);
    });
  });
}

Bytes encode_encrypted_extensions(const std::optional<std::string>& alpn,
                                  std::span<const std::uint8_t> extra_extensions) {
  return handshake_message(HandshakeType::kEncryptedExtensions, [&](WireWriter& w) {
    w.vector(2, [&] {
      if (alpn) {
        w.u16(extension::kAlpn);
        w.vector(2, [&] { w.vector(2, [&] { w.vector(1, [&] { w.bytes(text_bytes(*alpn)); }); }); });
      }
      w.bytes(extra_extensions);
    });
  });
}

Bytes encode_certificate_request(std::span<const std::uint8_t> context, std::span<const std::uint16_t> schemes) {
  return handshake_message(HandshakeType::kCertificateRequest, [&](WireWriter& w) {
    w.vector(1, [&] { w.bytes(context); });
    w.vector(2, [&] {
      // Leaves an extensions block of length zero, with no signature_algorithms at all, which
      // differs from sending the extension with an empty list. One scheme 0x0807 gives the body 00
      // 04 00 02 08 07.
      if (schemes.empty()) return;
      w.u16(extension::kSignatureAlgorithms);
      w.vector(2, [&] {
        w.vector(2, [&] {
          for (const auto scheme : schemes) w.u16(scheme);
        });
      });
    });
  });
}

Bytes encode_new_session_ticket() {
  return handshake_message(HandshakeType::kNewSessionTicket, [&](WireWriter& w) {
    // Four bytes of lifetime, 0x1c20 or 7200 seconds, followed by four bytes of age_add.
    const std::uint8_t lifetime_and_age_add[] = {0, 0, 0x1c, 0x20, 1, 2, 3, 4};
    w.bytes(lifetime_and_age_add);
    w.vector(1, [&] { w.u8(0); });                        // nonce
    w.vector(2, [&] { w.bytes(text_bytes("ticket")); });  // ticket
    w.vector(2, [] {});                                   // extensions
  });
}

}  // namespace kelvo::platform::tls::testing
