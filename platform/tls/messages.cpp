/*
 * Converts handshake messages between wire bytes and structs. Decoders go through body_reader,
 * which checks the header and yields a reader over the body; they then read the fields in wire
 * order, copy what they keep and refuse leftover bytes. Those with extensions first split the
 * block with read_extensions, then pick by type. Encoders hand a body writer to handshake_message,
 * where nested vector calls supply the length prefixes. No state is kept between calls, so
 * matching a reply against what was offered is left to the caller.
 */
#include "platform/tls/messages.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/tls/wire.hpp"

namespace kelvo::platform::tls {

namespace {

// Writes the type, then a 2-byte length around whatever `write` appends. A `write` that appends
// nothing gives a valid extension with an empty body.
template <class Body>
void extension_of(WireWriter& writer, std::uint16_t type, Body&& write) {
  writer.u16(type);
  writer.vector(2, [&] { write(); });
}

// The body is a view into the message being decoded, so an Extension must not outlive those bytes.
struct Extension {
  std::uint16_t type;
  std::span<const std::uint8_t> body;
};

// The extension block; a type that appears twice is refused.
TlsResult<std::vector<Extension>> read_extensions(WireReader& reader, std::string_view what) {
  // The reader is the caller's own and moves past the block, which lets the caller check
  // afterwards that nothing follows it.
  const auto block = reader.vector16();
  if (!block) return malformed(what);
  std::vector<Extension> extensions;
  WireReader entries(*block);
  while (!entries.empty()) {
    const auto type = entries.u16();
    const auto body = entries.vector16();
    if (!type || !body) return malformed(what);
    // Refusing repeats here means the decoders' loops can assign a field without asking whether an
    // earlier extension already set it.
    if (std::ranges::any_of(extensions, [&](const Extension& seen) { return seen.type == *type; })) {
      return refuse(Alert::kIllegalParameter, fmt::format("{} repeats extension {}", what, *type));
    }
    extensions.push_back({*type, *body});
  }
  return extensions;
}

// Gives decoded structs their own bytes, so they stay valid once the message buffer is gone.
std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// The one protocol of a server's ALPN extension.
TlsResult<std::string> read_alpn(WireReader& body) {
  // A list length wraps a name length: 00 03 02 68 32 gives "h2". An empty name, a second name or
  // bytes after the list are refused, since a server must settle on one protocol.
  const auto list = body.vector16();
  if (!list || !body.empty()) return malformed("ALPN");
  WireReader names(*list);
  const auto name = names.vector8();
  if (!name || name->empty() || !names.empty()) return malformed("ALPN");
  return std::string(name->begin(), name->end());
}

// The cases consume what they expect and leave the loop of checks to the code after the switch,
// which refuses unread bytes. hello.retry_request must already be set, because it changes how
// key_share and cookie are read.
TlsResult<void> read_server_hello_extension(const Extension& extension, ServerHello& hello) {
  WireReader body(extension.body);
  switch (extension.type) {
    case extension::kSupportedVersions:
      hello.version = body.u16();
      if (!hello.version) return malformed("supported_versions");
      break;
    case extension::kKeyShare: {
      const auto group = body.u16();
      if (!group) return malformed("key_share");
      // A HelloRetryRequest names just the group it wants, with no share. Breaking out rather than
      // returning keeps the leftover check in force, so a share sent here is refused.
      if (hello.retry_request) {
        hello.selected_group = *group;
        break;
      }
      const auto share = body.vector16();
      if (!share || share->empty()) return malformed("key_share");
      hello.key_share = KeyShareEntry{*group, copy(*share)};
      break;
    }
    case extension::kCookie: {
      const auto cookie = body.vector16();
      // A cookie belongs to a HelloRetryRequest; in an ordinary ServerHello it counts as
      // malformed.
      if (!cookie || cookie->empty() || !hello.retry_request) return malformed("cookie");
      hello.cookie = copy(*cookie);
      break;
    }
    case extension::kRenegotiationInfo: {
      const auto renegotiated = body.vector8();
      if (!renegotiated) return malformed("renegotiation_info");
      hello.renegotiation_info = copy(*renegotiated);
      break;
    }
    case extension::kExtendedMasterSecret:
      // Presence is the whole message. Nothing is read from the body, so the check below refuses
      // one that isn't empty.
      hello.extended_master_secret = true;
      break;
    case extension::kEcPointFormats: {
      const auto formats = body.vector8();
      if (!formats || formats->empty()) return malformed("ec_point_formats");
      // Format 0 is the uncompressed one. The server may list others too, but 0 has to be among
      // them.
      if (std::ranges::find(*formats, 0) == formats->end()) {
        return refuse(Alert::kIllegalParameter, "server takes no uncompressed points");
      }
      hello.point_formats = true;
      break;
    }
    case extension::kAlpn: {
      auto name = read_alpn(body);
      if (!name) return std::unexpected(std::move(name.error()));
      hello.alpn = std::move(*name);
      break;
    }
    default:
      return refuse(Alert::kUnsupportedExtension, fmt::format("ServerHello holds extension {}", extension.type));
  }
  if (!body.empty()) return malformed("ServerHello extension");
  return {};
}

}  // namespace

std::unexpected<TlsError> malformed(std::string_view what) {
  return refuse(Alert::kDecodeError, fmt::format("malformed {}", what));
}

// Expects one type byte, a 3-byte length and exactly that many bytes. For a KeyUpdate, 18 00 00 01
// 01 yields a reader over the single byte 01; a wrong type, a short body or a trailing byte is a
// decode_error.
TlsResult<WireReader> body_reader(std::span<const std::uint8_t> message, HandshakeType type, std::string_view what) {
  WireReader reader(message);
  const auto found = reader.u8();
  const auto body = reader.vector24();
  if (!found || *found != static_cast<std::uint8_t>(type) || !body || !reader.empty()) return malformed(what);
  return WireReader(*body);
}

// Reads the first byte without a length check, so the message must not be empty.
HandshakeType message_type(std::span<const std::uint8_t> message) { return static_cast<HandshakeType>(message[0]); }

// Skips the type byte and the 3-byte length, which it does not compare with the size. The message
// must hold at least those 4 bytes.
std::span<const std::uint8_t> message_body(std::span<const std::uint8_t> message) { return message.subspan(4); }

std::vector<std::uint8_t> encode(const ClientHello& hello) {
  return handshake_message(HandshakeType::kClientHello, [&](WireWriter& w) {
    // This legacy field stays at 0x0303 whatever hello.versions holds. TLS 1.3 is offered through
    // supported_versions instead, since older servers may reject a higher number here.
    w.u16(0x0303);
    w.bytes(hello.random);
    w.vector(1, [&] { w.bytes(hello.session_id); });
    w.vector(2, [&] {
      for (const auto suite : hello.cipher_suites) w.u16(suite);
    });
    // A list of one compression method, 0 for none. TLS 1.3 permits no other content.
    w.vector(1, [&] { w.u8(0); });
    w.vector(2, [&] {
      if (hello.server_name) {
        extension_of(w, extension::kServerName, [&] {
          // Three lengths nest here. A 3-byte name makes a list of 1 + 2 + 3 = 6 bytes and an
          // extension body of 8.
          w.vector(2, [&] {
            w.u8(0);  // host_name
            w.vector(2, [&] { w.bytes(text_bytes(*hello.server_name)); });
          });
        });
      }
      // The two flags are independent: a hello that offers both versions carries both sets of
      // extensions, and the server answers those of the version it picks.
      const bool tls13 = std::ranges::find(hello.versions, kTls13Version) != hello.versions.end();
      const bool tls12 = std::ranges::find(hello.versions, kTls12Version) != hello.versions.end();
      if (tls13) {
        extension_of(w, extension::kSupportedVersions, [&] {
          // The order is kept as the preference order. The length prefix is 1 byte here, unlike
          // the 2-byte ones of the groups and schemes; two versions make it 4.
          w.vector(1, [&] {
            for (const auto version : hello.versions) w.u16(version);
          });
        });
      }
      if (tls12) {
        extension_of(w, extension::kEcPointFormats, [&] { w.vector(1, [&] { w.u8(0); }); });  // uncompressed
        extension_of(w, extension::kExtendedMasterSecret, [] {});
        // The body is one zero length byte, which says that this is a first handshake with no
        // earlier Finished values to bind to.
        extension_of(w, extension::kRenegotiationInfo, [&] { w.vector(1, [] {}); });
      }
      extension_of(w, extension::kSupportedGroups, [&] {
        w.vector(2, [&] {
          for (const auto group : hello.groups) w.u16(group);
        });
      });
      extension_of(w, extension::kSignatureAlgorithms, [&] {
        w.vector(2, [&] {
          for (const auto scheme : hello.signature_schemes) w.u16(scheme);
        });
      });
      if (tls13) {
        // Sent even when key_shares is empty. The list then has length 0, which in TLS 1.3 asks
        // the server to name a group in a HelloRetryRequest.
        extension_of(w, extension::kKeyShare, [&] {
          w.vector(2, [&] {
            for (const auto& share : hello.key_shares) {
              w.u16(share.group);
              w.vector(2, [&] { w.bytes(share.key_exchange); });
            }
          });
        });
      }
      if (!hello.alpn.empty()) {
        extension_of(w, extension::kAlpn, [&] {
          w.vector(2, [&] {
            for (const auto& protocol : hello.alpn) w.vector(1, [&] { w.bytes(text_bytes(protocol)); });
          });
        });
      }
      // Present in the second ClientHello, when the HelloRetryRequest carried a cookie that has to
      // be echoed unchanged.
      if (hello.cookie) {
        extension_of(w, extension::kCookie, [&] { w.vector(2, [&] { w.bytes(*hello.cookie); }); });
      }
    });
  });
}

TlsResult<ServerHello> decode_server_hello(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kServerHello, "ServerHello");
  if (!reader) return std::unexpected(std::move(reader.error()));
  ServerHello hello;
  const auto legacy_version = reader->u16();
  const auto random = reader->bytes(hello.random.size());
  const auto session_id = reader->vector8();
  const auto suite = reader->u16();
  const auto compression = reader->u8();
  // The fields are read first and checked together, so none may be dereferenced before this point.
  // A session ID has a 1-byte length but is limited to 32 bytes by the protocol.
  if (!legacy_version || !random || !session_id || session_id->size() > 32 || !suite || !compression) {
    return malformed("ServerHello");
  }
  hello.legacy_version = *legacy_version;
  std::ranges::copy(*random, hello.random.begin());
  // Must come before the extensions are read, as their meaning depends on it. On the wire the two
  // messages share one type and differ by this random.
  hello.retry_request = hello.random == kHelloRetryRequestRandom;
  hello.session_id = copy(*session_id);
  hello.cipher_suite = *suite;
  if (*compression != 0) return refuse(Alert::kIllegalParameter, "ServerHello chose a compression method");
  // A TLS 1.2 server without extensions may leave out the block.
  if (reader->empty()) return hello;
  const auto extensions = read_extensions(*reader, "ServerHello");
  if (!extensions) return std::unexpected(extensions.error());
  if (!reader->empty()) return malformed("ServerHello");
  // The version isn't judged here: TLS 1.2 and 1.3 extensions are accepted side by side, and the
  // caller decides from hello.version and has_tls12_extensions() whether the mix is allowed.
  for (const auto& extension : *extensions) {
    if (auto read = read_server_hello_extension(extension, hello); !read) return std::unexpected(read.error());
  }
  return hello;
}

TlsResult<EncryptedExtensions> decode_encrypted_extensions(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kEncryptedExtensions, "EncryptedExtensions");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto extensions = read_extensions(*reader, "EncryptedExtensions");
  if (!extensions) return std::unexpected(extensions.error());
  if (!reader->empty()) return malformed("EncryptedExtensions");
  EncryptedExtensions result;
  for (const auto& extension : *extensions) {
    // The types fall into four groups: accepted with the body ignored, ALPN which is kept, known
    // types that belong in another message, and the rest. The third group gets illegal_parameter
    // and the last unsupported_extension.
    switch (extension.type) {
      case extension::kServerName:
      case extension::kSupportedGroups:
        break;
      case extension::kAlpn: {
        WireReader body(extension.body);
        // read_alpn checks for leftover bytes itself, so no check follows the switch as it does
        // for ServerHello.
        auto name = read_alpn(body);
        if (!name) return std::unexpected(std::move(name.error()));
        result.alpn = std::move(*name);
        break;
      }
      case extension::kSignatureAlgorithms:
      case extension::kSupportedVersions:
      case extension::kKeyShare:
      case extension::kCookie:
        return refuse(Alert::kIllegalParameter, fmt::format("EncryptedExtensions holds extension {}", extension.type));
      // The extensions that encode sends for TLS 1.2 end up here as well, because they have no
      // place in a TLS 1.3 answer.
      default:
        return refuse(Alert::kUnsupportedExtension,
                      fmt::format("EncryptedExtensions holds extension {}", extension.type));
    }
  }
  return result;
}

// Reads the TLS 1.3 layout, in which extensions follow the certificates one by one. An empty list
// is not an error: it gives an empty chain, and the caller must decide whether that is acceptable.
TlsResult<CertificateMessage> decode_certificate(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kCertificate, "Certificate");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto context = reader->vector8();
  const auto list = reader->vector24();
  if (!context || !list || !reader->empty()) return malformed("Certificate");
  CertificateMessage certificate{copy(*context), {}};
  WireReader entries(*list);
  while (!entries.empty()) {
    const auto data = entries.vector24();
    if (!data || data->empty()) return malformed("Certificate");
    // The extensions are dropped once their form is checked, but they must be read, or the next
    // entry would start in the middle of this one.
    if (const auto extensions = read_extensions(entries, "Certificate"); !extensions) {
      return std::unexpected(extensions.error());
    }
    certificate.chain.push_back(copy(*data));
  }
  return certificate;
}

// With no context and no chain the result is 0b 00 00 04 00 00 00 00: the header, an empty context
// and an empty list. That is how a client says it has no certificate.
std::vector<std::uint8_t> encode_certificate(const CertificateMessage& certificate) {
  return handshake_message(HandshakeType::kCertificate, [&](WireWriter& w) {
    w.vector(1, [&] { w.bytes(certificate.request_context); });
    w.vector(3, [&] {
      for (const auto& der : certificate.chain) {
        w.vector(3, [&] { w.bytes(der); });
        // The entry's extension block, empty but required by the layout.
        w.vector(2, [] {});
      }
    });
  });
}

TlsResult<CertificateRequest> decode_certificate_request(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kCertificateRequest, "CertificateRequest");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto context = reader->vector8();
  if (!context) return malformed("CertificateRequest");
  const auto extensions = read_extensions(*reader, "CertificateRequest");
  if (!extensions) return std::unexpected(extensions.error());
  if (!reader->empty()) return malformed("CertificateRequest");
  CertificateRequest request{copy(*context), {}, {}};
  for (const auto& extension : *extensions) {
    // Other extensions are skipped rather than refused, since a client has to ignore those it
    // doesn't recognize in this message.
    if (extension.type != extension::kSignatureAlgorithms) continue;
    WireReader body(extension.body);
    const auto list = body.vector16();
    // Bytes after the list and a list that read_u16_list rejects both become nullopt, so one check
    // covers them.
    auto schemes = list && body.empty() ? read_u16_list(*list) : std::nullopt;
    if (!schemes) return malformed("CertificateRequest signature_algorithms");
    request.signature_schemes = std::move(*schemes);
  }
  // An empty list was already refused as malformed, so empty here means the extension was absent,
  // which has an alert of its own.
  if (request.signature_schemes.empty()) {
    return refuse(Alert::kMissingExtension, "CertificateRequest without signature_algorithms");
  }
  return request;
}

// Checks the layout alone. Whether the scheme was offered and whether the signature verifies is
// for the caller to settle.
TlsResult<CertificateVerify> decode_certificate_verify(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kCertificateVerify, "CertificateVerify");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto scheme = reader->u16();
  const auto signature = reader->vector16();
  if (!scheme || !signature || !reader->empty()) return malformed("CertificateVerify");
  return CertificateVerify{*scheme, copy(*signature)};
}

std::optional<std::vector<std::uint16_t>> read_u16_list(std::span<const std::uint8_t> list) {
  // With an even length the loop below ends exactly at the end of the list: 04 03 08 04 gives
  // 0x0403 and 0x0804. It stops on a missing value, not on a value of 0.
  if (list.empty() || list.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> values;
  WireReader entries(list);
  while (const auto value = entries.u16()) values.push_back(*value);
  return values;
}

std::vector<std::uint8_t> encode_certificate_verify(const CertificateVerify& verify) {
  return handshake_message(HandshakeType::kCertificateVerify, [&](WireWriter& w) {
    w.u16(verify.scheme);
    w.vector(2, [&] { w.bytes(verify.signature); });
  });
}

namespace {

// Joins 64 spaces, the context string, a zero byte and the hash. With a 33-character context and a
// 32-byte hash that is 64 + 33 + 1 + 32 = 130 bytes. Signer and verifier must build the same
// bytes, or the signature fails.
std::vector<std::uint8_t> signed_content(std::string_view context_string,
                                         std::span<const std::uint8_t> transcript_hash) {
  // Round brackets matter: they make 64 bytes of 0x20, where braces would make a vector of two
  // elements.
  std::vector<std::uint8_t> content(64, 0x20);
  const auto context = text_bytes(context_string);
  content.insert(content.end(), context.begin(), context.end());
  content.push_back(0);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
  return content;
}

}  // namespace

// This string and the client's differ in the role, so a signature made by one side can't pass as
// the other's.
std::vector<std::uint8_t> server_signed_content(std::span<const std::uint8_t> transcript_hash) {
  return signed_content("TLS 1.3, server CertificateVerify", transcript_hash);
}

std::vector<std::uint8_t> client_signed_content(std::span<const std::uint8_t> transcript_hash) {
  return signed_content("TLS 1.3, client CertificateVerify", transcript_hash);
}

std::vector<std::uint8_t> encode_finished(std::span<const std::uint8_t> verify_data) {
  return handshake_message(HandshakeType::kFinished, [&](WireWriter& w) { w.bytes(verify_data); });
}

TlsResult<bool> decode_key_update(std::span<const std::uint8_t> message) {
  auto reader = body_reader(message, HandshakeType::kKeyUpdate, "KeyUpdate");
  if (!reader) return std::unexpected(std::move(reader.error()));
  const auto request = reader->u8();
  if (!request || !reader->empty()) return malformed("KeyUpdate");
  // A missing byte is a decode_error, but a value above 1 is well formed and illegal, hence the
  // different alert. The bool in the result is the request; a failure is the error side, so
  // callers must test the result before its value.
  if (*request > 1) return refuse(Alert::kIllegalParameter, "KeyUpdate with an unknown request");
  return *request == 1;
}

// Passing true makes the peer answer with a KeyUpdate of its own. That answer should carry false,
// or the two sides would keep asking each other.
std::vector<std::uint8_t> encode_key_update(bool update_requested) {
  return handshake_message(HandshakeType::kKeyUpdate, [&](WireWriter& w) { w.u8(update_requested ? 1 : 0); });
}

}  // namespace kelvo::platform::tls
