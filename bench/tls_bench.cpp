// The TLS client against one loopback gnutls-serv per server key, beside
// GnuTLS's own client (its gnutls_* interface) in the same process, both
// verifying the server's chain to a certtool root. The process re-executes
// itself with GNUTLS_CPUID_OVERRIDE=0x1 and NETTLE_FAT_OVERRIDE=none, so that
// GnuTLS and nettle under it run portable code as ours does on x86_64. Client
// CPU time per handshake (X25519; TLS 1.3 with Ed25519, ECDSA P-256 and
// RSA-2048 server keys, TLS 1.2 with ECDHE_ECDSA and ECDHE_RSA) and per echoed
// 16 KiB record (AES-128-GCM, ChaCha20-Poly1305, in either version). Prints
// "ratio tls1x_handshake_<case> <ours/gnutls>" and "ratio tls1x_bulk_<aead> <ours/gnutls>".
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "bench/ratio_reporter.hpp"
#include "platform/testing/run.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/testing/peer_servers.hpp"
#include "platform/tls/tls_stream.hpp"
#include "platform/tls/verifier/standard_verifier.hpp"
#include "platform/tls/x509/root_store.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tls = kelvo::platform::tls;
using Tcp = asio::ip::tcp;

constexpr int kRepetitions = 5;
constexpr std::size_t kRecord = 16 * 1024;

struct ServerKey {
  std::string name;
  std::vector<std::string> certtool_type;
};

const std::vector<ServerKey> kServerKeys = {{"ed25519", {"--key-type=ed25519"}},
                                            {"ecdsa_p256", {"--key-type=ecdsa", "--curve=secp256r1"}},
                                            {"rsa2048", {"--key-type=rsa", "--bits=2048"}}};

// One measured case: ours with `suite` against GnuTLS's client with `cipher`, both on `version`.
struct Case {
  std::string label;
  std::string server_key;
  std::string suite;    // ours, by IANA name
  std::string version;  // GnuTLS's priority item
  std::string cipher;   // GnuTLS's priority item
};

const std::string kTls13 = "VERS-TLS1.3";
const std::string kTls12 = "VERS-TLS1.2";

std::vector<Case> handshake_cases() {
  std::vector<Case> cases;
  for (const auto& key : kServerKeys) {
    cases.push_back({"tls13_handshake_" + key.name, key.name, "TLS13_AES_128_GCM_SHA256", kTls13, "AES-128-GCM"});
  }
  cases.push_back(
      {"tls12_handshake_ecdhe_ecdsa", "ecdsa_p256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kTls12, "AES-128-GCM"});
  cases.push_back(
      {"tls12_handshake_ecdhe_rsa", "rsa2048", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", kTls12, "AES-128-GCM"});
  return cases;
}

// CPU time per echoed record: below 1.0 ours moves more bytes per CPU second.
const std::vector<Case> kBulkCases = {
    {"tls13_bulk_aes128gcm", "ecdsa_p256", "TLS13_AES_128_GCM_SHA256", kTls13, "AES-128-GCM"},
    {"tls13_bulk_chacha20poly1305", "ecdsa_p256", "TLS13_CHACHA20_POLY1305_SHA256", kTls13, "CHACHA20-POLY1305"},
    {"tls12_bulk_aes128gcm", "ecdsa_p256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kTls12, "AES-128-GCM"},
    {"tls12_bulk_chacha20poly1305", "ecdsa_p256", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", kTls12,
     "CHACHA20-POLY1305"},
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

struct Server {
  fs::path root;
  unsigned short port = 0;
  std::shared_ptr<const tls::CertificateVerifier> verifier;
};

// Created before any server starts, so that leaving through fail() (exit) still stops them and removes their files.
tls::testing::PeerServers& peers() {
  static tls::testing::PeerServers all;
  return all;
}

// A root and a "localhost" server certificate of `key` under it, served by gnutls-serv with X25519 only, in
// TLS 1.3 and 1.2.
Server start_server(const ServerKey& key) {
  auto& files = peers();
  const std::string root = key.name + "-ca";
  const auto root_der = files.make_authority(root, key.certtool_type);
  files.make_certificate(key.name, key.certtool_type, root);
  const auto port = files.start_echo_server(
      {"--disable-client-cert", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-GROUP-ALL:+GROUP-X25519",
       "--x509certfile", files.path(key.name + ".pem"), "--x509keyfile", files.path(key.name + ".key")});
  if (port == 0) fail("gnutls-serv did not start for " + key.name);
  auto roots = std::make_shared<tls::x509::RootStore>();
  if (!roots->add_der(root_der)) fail("cannot read the bench root");
  return {files.path(root + ".pem"), port, std::make_shared<tls::StandardVerifier>(roots)};
}

// Started at first use.
std::map<std::string, Server>& servers() {
  static std::map<std::string, Server> by_key = [] {
    std::map<std::string, Server> started;
    try {
      for (const auto& key : kServerKeys) started.emplace(key.name, start_server(key));
    } catch (const std::exception& error) {
      fail(error.what());
    }
    return started;
  }();
  return by_key;
}

// Every 64th byte a newline: gnutls-serv echoes line by line.
std::vector<std::uint8_t> payload() {
  std::vector<std::uint8_t> bytes(kRecord, 'a');
  for (std::size_t i = 63; i < bytes.size(); i += 64) bytes[i] = '\n';
  return bytes;
}

// Ours: one connection, handshake, `rounds` echoes of a record, close.
kelvo::platform::Result<void> ours_session(const Server& server, const std::string& suite, std::size_t rounds,
                                           benchmark::State* timed = nullptr) {
  asio::io_context io;
  return kelvo::platform::testing::run(io, [&]() -> kelvo::platform::Awaitable<kelvo::platform::Result<void>> {
    Tcp::socket socket(io);
    co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), server.port), asio::use_awaitable);
    socket.set_option(Tcp::no_delay(true));
    tls::ClientConfig config{tls::default_provider(), server.verifier, {{suite}, {"X25519"}, {}}, {}, "localhost"};
    auto stream = co_await tls::TlsStream::connect(std::make_unique<tls::AsioTransport<Tcp::socket>>(std::move(socket)),
                                                   std::move(config));
    if (!stream) co_return std::unexpected(stream.error());
    const auto bytes = payload();
    std::vector<std::uint8_t> echoed(kRecord);
    auto round = [&]() -> kelvo::platform::Awaitable<kelvo::platform::Result<void>> {
      if (auto written = co_await stream->write_all(bytes); !written) co_return std::unexpected(written.error());
      for (std::size_t filled = 0; filled < echoed.size();) {
        auto read = co_await stream->read_some(std::span(echoed).subspan(filled));
        if (!read) co_return std::unexpected(read.error());
        if (*read == 0) co_return std::unexpected(kelvo::platform::Error("echo ended early"));
        filled += *read;
      }
      co_return kelvo::platform::Result<void>{};
    };
    if (timed) {
      for (auto _ : *timed) {
        if (auto done = co_await round(); !done) co_return done;
      }
    }
    for (std::size_t i = 0; i < rounds; ++i) {
      if (auto done = co_await round(); !done) co_return done;
    }
    co_return co_await stream->close();
  }());
}

// GnuTLS's client, the same steps over a blocking socket.
class GnutlsSession {
 public:
  GnutlsSession(const Server& server, const Case& c) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_certificate_allocate_credentials(&credentials_);
    if (gnutls_certificate_set_x509_trust_file(credentials_, server.root.c_str(), GNUTLS_X509_FMT_PEM) != 1) {
      fail("gnutls trust file");
    }
    gnutls_init(&session_, GNUTLS_CLIENT);
    const std::string priority =
        "NORMAL:-VERS-ALL:+" + c.version + ":-GROUP-ALL:+GROUP-X25519:-CIPHER-ALL:+" + c.cipher;
    if (gnutls_priority_set_direct(session_, priority.c_str(), nullptr) != GNUTLS_E_SUCCESS) fail("gnutls priority");
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_session_set_verify_cert(session_, "localhost", 0);
    gnutls_transport_set_int(session_, fd_);
    int result;
    do {
      result = gnutls_handshake(session_);
    } while (result < 0 && gnutls_error_is_fatal(result) == 0);
    if (result < 0) fail(std::string("gnutls handshake: ") + gnutls_strerror(result));
  }

  ~GnutlsSession() {
    gnutls_bye(session_, GNUTLS_SHUT_WR);
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(credentials_);
    ::close(fd_);
  }

  void round(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& echoed) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = gnutls_record_send(session_, bytes.data() + sent, bytes.size() - sent);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n < 0) fail(std::string("gnutls send: ") + gnutls_strerror(static_cast<int>(n)));
      sent += static_cast<std::size_t>(n);
    }
    for (std::size_t filled = 0; filled < echoed.size();) {
      const auto n = gnutls_record_recv(session_, echoed.data() + filled, echoed.size() - filled);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0)
        fail(std::string("gnutls recv: ") + (n == 0 ? "end of stream" : gnutls_strerror(static_cast<int>(n))));
      filled += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
};

void BM_OursHandshake(benchmark::State& state, const Case& c) {
  const auto& server = servers().at(c.server_key);
  for (auto _ : state) {
    if (auto done = ours_session(server, c.suite, 0); !done) fail(done.error().to_string());
  }
}

void BM_GnutlsHandshake(benchmark::State& state, const Case& c) {
  const auto& server = servers().at(c.server_key);
  for (auto _ : state) GnutlsSession session(server, c);
}

void BM_OursBulk(benchmark::State& state, const Case& c) {
  if (auto done = ours_session(servers().at(c.server_key), c.suite, 0, &state); !done) {
    fail(done.error().to_string());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}

void BM_GnutlsBulk(benchmark::State& state, const Case& c) {
  GnutlsSession session(servers().at(c.server_key), c);
  const auto bytes = payload();
  std::vector<std::uint8_t> echoed(kRecord);
  for (auto _ : state) session.round(bytes, echoed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}

using Measure = void (*)(benchmark::State&, const Case&);

void register_pair(const Case& c, Measure ours, Measure gnutls) {
  benchmark::RegisterBenchmark(("BM_Ours/" + c.label).c_str(), ours, c)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark(("BM_Gnutls/" + c.label).c_str(), gnutls, c)->Repetitions(kRepetitions);
}

}  // namespace

int main(int argc, char** argv) {
  // GnuTLS reads its override when it loads, before main, and leaves AES-GCM to nettle, whose own
  // detection would still pick AES-NI and PCLMUL: run again with both set, so its client runs
  // portable code as ours does here.
  const char* set = std::getenv("NETTLE_FAT_OVERRIDE");
  if (set == nullptr || std::string(set) != "none") {
    ::setenv("GNUTLS_CPUID_OVERRIDE", "0x1", 1);
    ::setenv("NETTLE_FAT_OVERRIDE", "none", 1);
    ::execv("/proc/self/exe", argv);
    fail("re-executing with the CPU overrides failed");
  }
  const std::vector<Case> handshakes = handshake_cases();
  for (const auto& c : handshakes) register_pair(c, BM_OursHandshake, BM_GnutlsHandshake);
  for (const auto& c : kBulkCases) register_pair(c, BM_OursBulk, BM_GnutlsBulk);
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool ok = true;
  for (const auto* cases : {&handshakes, &kBulkCases}) {
    for (const auto& c : *cases) ok &= reporter.print_ratio(c.label, "BM_Ours/" + c.label, "BM_Gnutls/" + c.label);
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
