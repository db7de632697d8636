#include <algorithm>
#include <memory>

#include "platform/http/tls.hpp"
#include "platform/tls/cipher_suite.hpp"
#include "platform/tls/tls_stream.hpp"

namespace kelvo::platform::http {

namespace {

// An HTTP stream as the TLS client's transport; owns it.
class StreamTransport final : public tls::Transport {
 public:
  explicit StreamTransport(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  Stream& stream() { return *stream_; }

  // Transport
  Awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    return stream_->read_some({reinterpret_cast<char*>(into.data()), into.size()});
  }
  Awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    return stream_->write_all({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  }

 private:
  std::unique_ptr<Stream> stream_;
};

// The TLS stream as an HTTP stream.
class TlsHttpStream final : public Stream {
 public:
  // `transport` is the stream under `tls`, which owns it.
  TlsHttpStream(tls::TlsStream tls, Stream& transport) : tls_(std::move(tls)), transport_(&transport) {}

  // Stream
  Awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    return tls_.read_some({reinterpret_cast<std::uint8_t*>(into.data()), into.size()});
  }
  Awaitable<Result<void>> write_all(std::string_view bytes) override {
    return tls_.write_all({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  bool quiet() override { return !tls_.buffered() && transport_->quiet(); }
  ConnectionInfo info() const override { return transport_->info(); }

 private:
  tls::TlsStream tls_;
  Stream* transport_;
};

bool allows(const TlsClientConfig& config, const tls::CipherSuite& suite) {
  const TlsVersion version = suite.is_tls12() ? TlsVersion::Tls12 : TlsVersion::Tls13;
  return std::ranges::find(config.versions, version) != config.versions.end();
}

// The client offers the versions of the suites it is given: the configured
// suites (the provider's when none are named) of the configured versions.
Result<tls::ProviderAlgorithms> offered(const TlsClientConfig& config, const tls::CryptoProvider& provider) {
  tls::ProviderAlgorithms algorithms = config.provider;
  const auto& named = algorithms.cipher_suites.empty() ? provider.algorithms().cipher_suites : algorithms.cipher_suites;
  std::vector<std::string> suites;
  for (const auto& name : named) {
    const tls::CipherSuite* suite = tls::find_suite(name);
    if (suite && allows(config, *suite)) suites.push_back(name);
  }
  if (suites.empty()) return std::unexpected(Error("the TLS configuration leaves no cipher suite of its versions"));
  algorithms.cipher_suites = std::move(suites);
  return algorithms;
}

class TlsClient final : public TlsConnector {
 public:
  TlsClient(std::shared_ptr<const tls::CryptoProvider> provider,
            std::shared_ptr<const tls::CertificateVerifier> verifier, std::optional<tls::ClientIdentity> identity)
      : provider_(std::move(provider)), verifier_(std::move(verifier)), identity_(std::move(identity)) {}

  // TlsConnector
  Awaitable<Result<TlsSession>> handshake(std::unique_ptr<Stream> stream, const std::string& server_name,
                                          const TlsClientConfig& config) override {
    auto algorithms = offered(config, *provider_);
    if (!algorithms) co_return std::unexpected(std::move(algorithms.error()));
    auto transport = std::make_unique<StreamTransport>(std::move(stream));
    Stream& inner = transport->stream();
    // Named, not a temporary in the co_await: GCC 12 destroys those twice.
    tls::ClientConfig client_config{provider_, verifier_, std::move(*algorithms), config.alpn, server_name, identity_};
    auto connected = co_await tls::TlsStream::connect(std::move(transport), std::move(client_config));
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    auto alpn = connected->alpn();
    co_return TlsSession{std::make_unique<TlsHttpStream>(std::move(*connected), inner), std::move(alpn)};
  }

 private:
  std::shared_ptr<const tls::CryptoProvider> provider_;
  std::shared_ptr<const tls::CertificateVerifier> verifier_;
  std::optional<tls::ClientIdentity> identity_;
};

}  // namespace

std::shared_ptr<TlsConnector> tls_client(std::shared_ptr<const tls::CryptoProvider> provider,
                                         std::shared_ptr<const tls::CertificateVerifier> verifier,
                                         std::optional<tls::ClientIdentity> identity) {
  return std::make_shared<TlsClient>(std::move(provider), std::move(verifier), std::move(identity));
}

}  // namespace kelvo::platform::http
