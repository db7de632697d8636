// A private docker-registry over https holding one signed image, for demos:
//
//   signed-registry --certificate PEM --key PEM --archive OCI --repository REPO --tag TAG
//                   --signature FILE --port-file FILE
//
// Starts Debian's docker-registry on a free port of 127.0.0.1 serving https
// with the --certificate chain, copies the image of the OCI --archive in as
// REPO:TAG, signs its manifest with the --signature file's envelope (a notary
// signature behind the referrers fallback tag), writes the port to the
// --port-file, prints "ready" and serves until SIGTERM or SIGINT, when the
// registry and its storage go. Its own pushes trust the host's roots
// (SSL_CERT_FILE may name the certificate's CA).
#include <signal.h>

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/private_registry.hpp"

namespace {

constexpr std::size_t kSignatureMaxBytes = 1 << 20;

kelvo::platform::Result<void> fill(kelvo::platform::testing::PrivateRegistry& registry, const std::string& archive,
                                   const std::string& repository, const std::string& tag,
                                   const std::string& signature_file) {
  if (auto copied = registry.copy_archive(archive, repository, tag); !copied) return copied;
  auto manifest = registry.manifest(repository, tag);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto envelope = kelvo::platform::fs::read_file(signature_file, kSignatureMaxBytes);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return registry.push_signatures(repository, *manifest, {*envelope});
}

}  // namespace

int main(int argc, char** argv) {
  namespace testing = kelvo::platform::testing;
  std::string certificate;
  std::string key;
  std::string archive;
  std::string repository;
  std::string tag;
  std::string signature;
  std::string port_file;
  kelvo::fakes::StandInFlags flags("signed-registry",
                                   "--certificate PEM --key PEM --archive OCI --repository REPO --tag TAG "
                                   "--signature FILE --port-file FILE");
  const std::pair<const char*, std::string*> required[] = {
      {"certificate", &certificate}, {"key", &key}, {"archive", &archive},
      {"repository", &repository},   {"tag", &tag}, {"signature", &signature},
      {"port-file", &port_file}};
  for (const auto& [name, value] : required) flags.add_required(name, value);
  if (auto status = flags.parse(argc, argv)) return *status;

  // Blocked before any thread starts, so that sigwait alone takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto registry = testing::PrivateRegistry::start(std::nullopt, testing::PrivateRegistry::Tls{certificate, key});
  if (!registry) {
    fmt::print(stderr, "signed-registry: {}\n", registry.error().to_string());
    return 1;
  }
  auto filled = fill(**registry, archive, repository, tag, signature);
  if (filled) filled = kelvo::platform::fs::write_file(port_file, std::to_string((*registry)->port()));
  if (!filled) {
    fmt::print(stderr, "signed-registry: {}\n{}", filled.error().to_string(), (*registry)->log());
    return 1;
  }
  fmt::print("ready\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
