#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.hpp"
#include "platform/process/child.hpp"

namespace kelvo::platform::testing {

// A docker-registry of the test's own on 127.0.0.1: configuration and
// filesystem storage in a fresh temporary directory, a port the kernel
// picks, optionally htpasswd (bcrypt) authentication. Stopped and removed
// when destroyed. Never the package's system service.
class PrivateRegistry {
 public:
  static constexpr const char* kRegistryBinary = "/usr/bin/docker-registry";
  static constexpr const char* kSkopeoBinary = "/usr/bin/skopeo";
  static constexpr const char* kHtpasswdBinary = "/usr/bin/htpasswd";
  static constexpr std::string_view kRealm = "kelvo-test-registry";

  struct Credentials {
    std::string username;
    std::string password;
  };

  // The registry's https certificate (a PEM chain) and key.
  struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };

  // Starts the registry and waits (bounded) until it listens; with `tls` it
  // serves https only. Fails, never skips, when docker-registry or skopeo
  // (or, with credentials, htpasswd) is missing: scripts/install-deps
  // installs them.
  static Result<std::unique_ptr<PrivateRegistry>> start(std::optional<Credentials> credentials = std::nullopt,
                                                        std::optional<Tls> tls = std::nullopt);

  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;
  ~PrivateRegistry();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the registry part of an image reference.
  std::string host() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(std::string_view path) const;
  // "Basic <base64 of user:password>" when the registry has credentials.
  std::optional<std::string> basic_authorization() const;

  // Uploads `content` as one blob (POST, then a PUT with the whole body);
  // returns its digest "sha256:<hex>".
  Result<std::string> push_blob(std::string_view repository, std::string_view content);
  // PUTs a manifest under `reference` (a tag or digest); returns the digest the registry reports.
  Result<std::string> push_manifest(std::string_view repository, std::string_view reference,
                                    std::string_view media_type, std::string_view manifest);
  // What a manifest descriptor says of the manifest a reference names.
  struct Manifest {
    std::string media_type;
    std::string digest;
    std::uint64_t size = 0;
  };
  // Reads the manifest `reference` (a tag or digest) names in `repository`.
  Result<Manifest> manifest(std::string_view repository, std::string_view reference);
  // Signs `subject` with each of `envelopes` as a signing tool does on a
  // registry without the referrers API: a notary signature manifest per
  // envelope, referring to `subject`, and the index of them under the
  // fallback tag "<alg>-<hex>" of its digest.
  Result<void> push_signatures(std::string_view repository, const Manifest& subject,
                               const std::vector<std::string>& envelopes);
  // Copies the image of an OCI archive (write_oci_archive, write_oci_index_archive) in with skopeo;
  // with `encryption_key` (a JWE public key in PEM) every layer is encrypted for it.
  Result<void> copy_archive(const std::filesystem::path& archive, std::string_view repository, std::string_view tag,
                            const std::optional<std::filesystem::path>& encryption_key = std::nullopt);

  // The registry's log so far, for a failing test to print.
  std::string log() const;

 private:
  PrivateRegistry(std::filesystem::path dir, std::optional<Credentials> credentials, std::optional<Tls> tls);

  std::filesystem::path log_path() const { return dir_ / "registry.log"; }
  Result<void> write_htpasswd();
  Result<void> write_config();
  Result<void> spawn_registry();
  Result<void> wait_until_listening();
  void stop();

  boost::asio::io_context io_;
  std::filesystem::path dir_;
  std::optional<Credentials> credentials_;
  std::optional<Tls> tls_;
  std::optional<process::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace kelvo::platform::testing
