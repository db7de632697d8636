// The host's trust anchors, read once per process and shared by every TLS
// client that trusts them.
#pragma once

#include <memory>

#include "platform/tls/provider.hpp"
#include "platform/tls/x509/root_store.hpp"

namespace kelvo::platform::tls {

// The host's roots (SSL_CERT_FILE, SSL_CERT_DIR or Debian's bundle), read at
// the first call; later calls share them. Never refreshed.
std::shared_ptr<const x509::LoadedRoots> host_roots();

// A standard verifier over host_roots() that reads them at its first
// verification, not before: a program that never opens a TLS connection
// never reads the host's bundle. What the loader skipped is logged then.
std::shared_ptr<const CertificateVerifier> host_verifier();

}  // namespace kelvo::platform::tls
