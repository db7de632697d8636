#include "platform/tls/tests/peer_servers.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>

#include "platform/testing/run.hpp"
#include "platform/tls/tls_stream.hpp"
#include "platform/tls/x509/testing/certtool.hpp"

namespace kelvo::platform::tls::tests {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

unsigned short free_port() {
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Readiness by connecting, with a bounded number of tries.
bool wait_until_listening(unsigned short port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    asio::io_context io;
    Tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec) return true;
    ::usleep(10'000);
  }
  return false;
}

PeerBytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return PeerBytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

PeerServers::PeerServers() {
  char dir_template[] = "/tmp/kelvo-tls-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  std::ofstream(dir_ / "template") << "cn = localhost\ndns_name = localhost\nexpiration_days = 2\n"
                                      "tls_www_server\ntls_www_client\nsigning_key\n";
}

PeerServers::~PeerServers() {
  for (auto& child : servers_) {
    static_cast<void>(child.kill(SIGTERM));
    static_cast<void>(platform::testing::run(io_, child.wait()));
  }
  servers_.clear();
  std::filesystem::remove_all(dir_);
}

PeerBytes PeerServers::make_certificate(const std::string& name, const std::vector<std::string>& key_type) {
  const auto key_file = path(name + ".key");
  const auto cert_file = path(name + ".pem");
  const auto der_file = path(name + ".der");
  std::vector<std::string> generate = {"--generate-privkey", "--outfile", key_file};
  generate.insert(generate.end(), key_type.begin(), key_type.end());
  x509::testing::run_certtool(generate);
  x509::testing::run_certtool(
      {"--generate-self-signed", "--load-privkey", key_file, "--template", path("template"), "--outfile", cert_file});
  x509::testing::run_certtool({"--certificate-info", "--infile", cert_file, "--outder", "--outfile", der_file});
  return read_file(der_file);
}

PeerBytes PeerServers::key_der(const std::string& name) {
  const auto der_file = path(name + ".key.der");
  x509::testing::run_certtool({"--key-info", "--infile", path(name + ".key"), "--outder", "--outfile", der_file});
  return read_file(der_file);
}

unsigned short PeerServers::start_echo_server(const std::vector<std::string>& arguments,
                                              const std::map<std::string, std::string>& environment) {
  return start_server(
      [&](const std::string& port) {
        std::vector<std::string> argv = {"gnutls-serv", "--echo", "--port", port};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
      },
      environment);
}

unsigned short PeerServers::start_server(
    const std::function<std::vector<std::string>(const std::string& port)>& command_line,
    const std::map<std::string, std::string>& environment) {
  const auto port = free_port();
  const auto argv = command_line(std::to_string(port));
  process::Command command(argv);
  command.env.insert(environment.begin(), environment.end());
  command.out = process::Stdio::null();
  command.err = process::Stdio::null();
  auto child = process::spawn(io_.get_executor(), command);
  if (!child) return 0;
  servers_.push_back(std::move(*child));
  return wait_until_listening(port) ? port : 0;
}

Result<void> connect_and_read(unsigned short port, ClientConfig config) {
  asio::io_context io;
  return platform::testing::run(io, [&]() -> Awaitable<Result<void>> {
    Tcp::socket socket(io);
    co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    auto stream =
        co_await TlsStream::connect(std::make_unique<AsioTransport<Tcp::socket>>(std::move(socket)), std::move(config));
    if (!stream) co_return std::unexpected(stream.error());
    std::array<std::uint8_t, 1> buffer{};
    auto read = co_await stream->read_some(buffer);
    if (!read) co_return std::unexpected(read.error());
    co_return Result<void>{};
  }());
}

Result<EchoSession> echo_exchange(unsigned short port, ClientConfig config, std::size_t payload_len) {
  asio::io_context io;
  return platform::testing::run(io, [&]() -> Awaitable<Result<EchoSession>> {
    Tcp::socket socket(io);
    co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    auto stream =
        co_await TlsStream::connect(std::make_unique<AsioTransport<Tcp::socket>>(std::move(socket)), std::move(config));
    if (!stream) co_return std::unexpected(stream.error());
    // gnutls-serv echoes line by line.
    PeerBytes payload(payload_len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>('a' + i % 26);
    for (std::size_t i = 63; i < payload.size(); i += 64) payload[i] = '\n';
    payload.back() = '\n';
    if (auto written = co_await stream->write_all(payload); !written) co_return std::unexpected(written.error());
    EchoSession session{*stream->cipher_suite(), stream->alpn()};
    PeerBytes echoed;
    std::array<std::uint8_t, 16 * 1024> buffer{};
    while (echoed.size() < payload.size()) {
      auto read = co_await stream->read_some(buffer);
      if (!read) co_return std::unexpected(read.error());
      if (*read == 0) break;
      echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
    }
    if (echoed != payload) co_return std::unexpected(Error("echo differs"));
    if (auto closed = co_await stream->close(); !closed) co_return std::unexpected(closed.error());
    co_return session;
  }());
}

}  // namespace kelvo::platform::tls::tests
