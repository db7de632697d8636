// Real servers as the client's peers (gnutls-serv, the Botan peer): keys
// and self-signed certificates by certtool in a directory of their own,
// echo servers on free loopback ports, and one echo exchange through the
// client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.hpp"
#include "platform/process/child.hpp"
#include "platform/tls/client.hpp"

namespace kelvo::platform::tls::tests {

using PeerBytes = std::vector<std::uint8_t>;

class PeerServers {
 public:
  PeerServers();
  ~PeerServers();
  PeerServers(const PeerServers&) = delete;
  PeerServers& operator=(const PeerServers&) = delete;

  // A key of certtool's `key_type` ("rsa --bits=2048") in <name>.key and a
  // certificate for localhost it signs in <name>.pem; the certificate's DER.
  PeerBytes make_certificate(const std::string& name, const std::vector<std::string>& key_type);
  // The key of `name` as certtool writes it in DER: PKCS#1 for RSA, SEC1
  // for ECDSA, PKCS#8 for Ed25519.
  PeerBytes key_der(const std::string& name);
  std::string path(const std::string& file) const { return (dir_ / file).string(); }

  // Starts `gnutls-serv --echo` with `arguments` and `environment` added to
  // ours on a free port, returned once it accepts connections; 0 when it
  // does not come up.
  unsigned short start_echo_server(const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::string>& environment = {});
  // Starts the command line made for a free port, as start_echo_server.
  unsigned short start_server(const std::function<std::vector<std::string>(const std::string& port)>& command_line,
                              const std::map<std::string, std::string>& environment = {});

 private:
  std::filesystem::path dir_;
  boost::asio::io_context io_;
  std::vector<process::Child> servers_;
};

struct EchoSession {
  std::string suite;
  std::optional<std::string> alpn;
};

// Connects to `port`, sends `payload_len` bytes in lines, checks the echo
// and closes with close_notify.
Result<EchoSession> echo_exchange(unsigned short port, ClientConfig config, std::size_t payload_len);

// Connects to `port` and reads once: how a server that refuses us after our
// Finished (TLS 1.3) says so.
Result<void> connect_and_read(unsigned short port, ClientConfig config);

}  // namespace kelvo::platform::tls::tests
