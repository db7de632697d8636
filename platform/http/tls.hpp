#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/http/connector.hpp"
#include "platform/http/stream.hpp"
#include "platform/tls/client.hpp"
#include "platform/tls/provider.hpp"

namespace kelvo::platform::http {

// The algorithms a TLS client may use, by their IANA names: the TLS
// client's own description of its provider.
using CryptoProvider = tls::ProviderAlgorithms;

enum class TlsVersion { Tls12, Tls13 };

struct TlsClientConfig {
  CryptoProvider provider;
  std::vector<TlsVersion> versions;
  std::vector<std::string> alpn;  // offered protocols, in preference order

  friend bool operator==(const TlsClientConfig&, const TlsClientConfig&) = default;
};

// A finished handshake: the protected stream and the protocol the server chose.
struct TlsSession {
  std::unique_ptr<Stream> stream;
  std::optional<std::string> alpn;
};

// The seam the program's TLS client implements.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;

  virtual Awaitable<Result<TlsSession>> handshake(std::unique_ptr<Stream> stream, const std::string& server_name,
                                                  const TlsClientConfig& config) = 0;
};

// The program's TLS client behind the seam (TLS 1.3 and 1.2): `provider`
// does the cryptography the configuration names, `verifier` checks each
// server's certificate chain, `identity` answers servers that ask for a
// client certificate (none: an empty Certificate).
std::shared_ptr<TlsConnector> tls_client(std::shared_ptr<const tls::CryptoProvider> provider,
                                         std::shared_ptr<const tls::CertificateVerifier> verifier,
                                         std::optional<tls::ClientIdentity> identity = std::nullopt);

// The program's TLS client with the crypto library's provider, verifying
// servers against the host's roots (read once, at the first handshake).
std::shared_ptr<TlsConnector> default_tls_client();

// What the program's own HTTP/1.1 clients (registry, Kubernetes) offer: TLS
// 1.3 and 1.2, every algorithm of the provider, ALPN "http/1.1".
TlsClientConfig http1_tls_config();

// TLS over `tcp` with `tls`, which must not be null: https never falls back
// to plain text. A host that is neither a DNS name nor an IP address fails
// before connecting.
std::shared_ptr<Connector> https_connector(std::shared_ptr<Connector> tcp, std::shared_ptr<TlsConnector> tls,
                                           TlsClientConfig config);

}  // namespace kelvo::platform::http
