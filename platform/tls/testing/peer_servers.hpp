// Real servers as the client's peers for tests and benchmarks (gnutls-serv,
// the Botan peer): keys and certificates by certtool in a directory of their
// own, echo servers on free loopback ports with their output discarded, all
// stopped and the directory removed when the PeerServers goes.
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

namespace kelvo::platform::tls::testing {

using PeerBytes = std::vector<std::uint8_t>;

class PeerServers {
 public:
  PeerServers();
  ~PeerServers();
  PeerServers(const PeerServers&) = delete;
  PeerServers& operator=(const PeerServers&) = delete;

  // A key of certtool's `key_type` ("--key-type=rsa", "--bits=2048") in
  // <name>.key and a certificate for localhost in <name>.pem, signed by
  // itself or by the authority `issuer` made before; the certificate's DER.
  PeerBytes make_certificate(const std::string& name, const std::vector<std::string>& key_type,
                             const std::string& issuer = {});
  // A self-signed authority in <name>.pem with its key in <name>.key; its DER.
  PeerBytes make_authority(const std::string& name, const std::vector<std::string>& key_type);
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
  PeerBytes make(const std::string& name, const std::vector<std::string>& key_type, const std::string& template_name,
                 const std::string& issuer);

  std::filesystem::path dir_;
  boost::asio::io_context io_;
  std::vector<process::Child> servers_;
};

}  // namespace kelvo::platform::tls::testing
