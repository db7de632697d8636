/*
 * Sets up servers in processes of their own for a client to connect to. Construction makes a
 * temporary directory with two certtool templates, and each certificate made leaves its key, PEM
 * and DER files there, to be named through path(). An authority must therefore exist before a
 * certificate names it as issuer. Starting a server picks a loopback port, spawns the process and
 * polls until it accepts; the child is then held until destruction.
 */
#include "platform/tls/testing/peer_servers.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>

#include "platform/tls/testing/certtool.hpp"

namespace kelvo::platform::tls::testing {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// Binding to port 0 makes the kernel choose a free port. The acceptor closes on return, which
// leaves the port for the server to bind.
unsigned short free_port() {
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Readiness by connecting, with a bounded number of tries.
bool wait_until_listening(unsigned short port) {
  // With 10 ms between 200 tries, this sleeps for about two seconds in all before it gives up.
  for (int attempt = 0; attempt < 200; ++attempt) {
    asio::io_context io;
    Tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    // The probe connection closes as `socket` goes out of scope, so the server sees one connection
    // that sends nothing.
    if (!ec) return true;
    ::usleep(10'000);
  }
  return false;
}

PeerBytes read_file(const std::string& path) {
  // A file that cannot be opened reads as empty bytes, not as an error.
  std::ifstream in(path, std::ios::binary);
  return PeerBytes(std::istreambuf_iterator<char>(in), {});
}

// SIGTERM, then SIGKILL when it lingers; reaped either way.
void stop(process::Child& child) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    static_cast<void>(child.kill(signal));
    // A pidfd becomes readable when its process ends, so poll can wait for the exit without
    // reaping the child. Each signal gets up to ten seconds.
    pollfd ended{child.pidfd(), POLLIN, 0};
    if (::poll(&ended, 1, 10'000) == 1) break;
  }
  static_cast<void>(child.try_wait());
}

}  // namespace

PeerServers::PeerServers() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/kelvo-tls-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  // The temporary stream closes at the end of the statement, so the template is written out before
  // certtool reads it.
  std::ofstream(dir_ / "template") << "cn = localhost\ndns_name = localhost\nexpiration_days = 2\n"
                                      "tls_www_server\ntls_www_client\nsigning_key\n";
  std::ofstream(dir_ / "authority-template") << "cn = Test Root\nca\ncert_signing_key\nexpiration_days = 2\n";
}

PeerServers::~PeerServers() {
  // The servers are stopped first because they may still be using files in the directory.
  for (auto& child : servers_) stop(child);
  servers_.clear();
  std::filesystem::remove_all(dir_);
}

PeerBytes PeerServers::make_certificate(const std::string& name, const std::vector<std::string>& key_type,
                                        const std::string& issuer) {
  return make(name, key_type, "template", issuer);
}

PeerBytes PeerServers::make_authority(const std::string& name, const std::vector<std::string>& key_type) {
  return make(name, key_type, "authority-template", {});
}

// Runs certtool three times: make the key, sign the certificate, convert it to DER. A failure in
// one throws out of here and leaves the earlier files in place until the destructor.
PeerBytes PeerServers::make(const std::string& name, const std::vector<std::string>& key_type,
                            const std::string& template_name, const std::string& issuer) {
  const auto key_file = path(name + ".key");
  const auto cert_file = path(name + ".pem");
  const auto der_file = path(name + ".der");
  std::vector<std::string> generate = {"--generate-privkey", "--outfile", key_file};
  generate.insert(generate.end(), key_type.begin(), key_type.end());
  run_certtool(generate);
  std::vector<std::string> sign = {"--load-privkey",    key_file,    "--template",
                                   path(template_name), "--outfile", cert_file};
  if (issuer.empty()) {
    // The mode goes in front, which also puts it in the error text of run_certtool, made of the
    // first and last arguments.
    sign.insert(sign.begin(), "--generate-self-signed");
  } else {
    // With issuer "root", the certificate is signed by root.key and names root.pem as its
    // authority.
    sign.insert(sign.begin(), {"--generate-certificate", "--load-ca-certificate", path(issuer + ".pem"),
                               "--load-ca-privkey", path(issuer + ".key")});
  }
  run_certtool(sign);
  // The PEM file stays for server command lines; callers get DER, the form that a verifier sees in
  // the handshake.
  run_certtool({"--certificate-info", "--infile", cert_file, "--outder", "--outfile", der_file});
  return read_file(der_file);
}

PeerBytes PeerServers::key_der(const std::string& name) {
  // The longer suffix keeps the key apart from <name>.der, which holds the certificate.
  const auto der_file = path(name + ".key.der");
  run_certtool({"--key-info", "--infile", path(name + ".key"), "--outder", "--outfile", der_file});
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
  // The port is chosen before the command line is built, since the command line has to contain it.
  const auto port = free_port();
  const auto argv = command_line(std::to_string(port));
  process::Command command(argv);
  command.env.insert(environment.begin(), environment.end());
  command.out = process::Stdio::null();
  command.err = process::Stdio::null();
  auto child = process::spawn(io_.get_executor(), command);
  if (!child) return 0;
  // The child is stored before the wait, so one that never listens is still stopped by the
  // destructor.
  servers_.push_back(std::move(*child));
  return wait_until_listening(port) ? port : 0;
}

}  // namespace kelvo::platform::tls::testing
