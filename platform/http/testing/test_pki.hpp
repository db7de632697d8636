#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/http/testing/peer_process.hpp"

namespace kelvo::platform::http::testing {

// Certificates made by certtool for TLS tests: a root the test trusts (through
// SSL_CERT_FILE or a kubeconfig, never the machine's store), an intermediate
// under it, and server certificates for "localhost" and 127.0.0.1. Every file
// is PEM; a server file holds the end entity first, then its intermediate.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path root;        // the trusted root
  std::filesystem::path other_root;  // a root nobody trusts
  std::filesystem::path key;         // the key of every server certificate
  std::filesystem::path server;      // valid now, through the intermediate
  std::filesystem::path leaf_only;   // the same end entity without its intermediate
  std::filesystem::path expired;     // through the intermediate, expired in 2020
  std::filesystem::path untrusted;   // issued by other_root
  std::filesystem::path alt_name;    // through the intermediate, for "alt.test" only
};

// Makes the files in `dir`, which must exist.
Result<TestPki> make_test_pki(const std::filesystem::path& dir);

// A server certificate for `dns_name` alone through the intermediate of
// `pki`, with its key, chained like `server`: a PEM file in pki.dir.
Result<std::filesystem::path> make_server_certificate(const TestPki& pki, std::string_view dns_name);

// The certificates of a PEM file, each as DER.
Result<std::vector<std::vector<std::uint8_t>>> pem_file_certificates(const std::filesystem::path& pem);

// gnutls-serv on a free port of 127.0.0.1 serving `certificate` (a PEM chain)
// with `key`: an echo server with `echo`, else its HTTP page describing the
// session. No client certificate is asked for.
Result<std::unique_ptr<PeerProcess>> start_gnutls_serv(const std::filesystem::path& certificate,
                                                       const std::filesystem::path& key, bool echo,
                                                       std::vector<std::string> extra_arguments = {});

}  // namespace kelvo::platform::http::testing
