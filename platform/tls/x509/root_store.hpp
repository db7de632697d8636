#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls/x509/certificate.hpp"
#include "shared-types/host_paths.hpp"

namespace kelvo::platform::tls::x509 {

// Trust anchors. Of an anchor only its subject, key and name constraints
// count: its own signature, dates and other extensions are not checked.
class RootStore {
 public:
  std::expected<void, CertError> add_der(Bytes der);

  const std::vector<Certificate>& anchors() const { return anchors_; }
  bool empty() const { return anchors_.empty(); }

 private:
  std::vector<Certificate> anchors_;
};

struct LoadedRoots {
  RootStore store;
  // One text per file that could not be read and per certificate skipped.
  std::vector<std::string> errors;
};

// Adds every certificate of a PEM text; `origin` names the text in errors.
void add_pem_roots(std::string_view pem, std::string_view origin, LoadedRoots& roots);

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

// The host's roots: the file SSL_CERT_FILE names and every readable file of
// the SSL_CERT_DIR directories (":"-separated) when either is set, otherwise
// Debian's bundle. Unparsable certificates are skipped and reported.
LoadedRoots load_native_roots(const shared_types::HostPaths& host, const EnvLookup& environment);

}  // namespace kelvo::platform::tls::x509
