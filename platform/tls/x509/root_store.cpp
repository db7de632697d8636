/*
 * Collects trust anchors from PEM files into a LoadedRoots that is passed down by reference, from
 * the choice of source through directory and file to the single certificate. A failure on the way
 * adds a text to `errors` and the remaining sources are still read. The caller therefore gets
 * whatever could be loaded and has to look at `errors` or `empty()` itself.
 */
#include "platform/tls/x509/root_store.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/tls/x509/pem.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

constexpr std::string_view kDebianBundle = "/etc/ssl/certs/ca-certificates.crt";
// Debian's bundle is about 200 KiB.
constexpr std::size_t kMaxRootFileBytes = 16 << 20;

void add_root_file(const std::filesystem::path& path, LoadedRoots& roots) {
  auto text = fs::read_file(path, kMaxRootFileBytes);
  if (!text) {
    roots.errors.push_back(text.error().to_string());
    return;
  }
  add_pem_roots(*text, path.string(), roots);
}

void add_root_directory(const std::filesystem::path& directory, LoadedRoots& roots) {
  std::error_code error;
  std::vector<std::filesystem::path> files;
  // Subdirectories are not entered.
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) {
      files.push_back(it->path());
    }
  }
  if (error) {
    roots.errors.push_back(fmt::format("read {}: {}", directory.string(), error.message()));
  }
  // A stable order keeps the anchors' order, and so path building, repeatable.
  std::ranges::sort(files);
  for (const auto& file : files) {
    add_root_file(file, roots);
  }
}

}  // namespace

std::expected<void, CertError> RootStore::add_der(Bytes der) {
  auto certificate = parse_certificate(der);
  if (!certificate) {
    return std::unexpected(certificate.error());
  }
  anchors_.push_back(std::move(*certificate));
  return {};
}

void add_pem_roots(std::string_view pem, std::string_view origin, LoadedRoots& roots) {
  auto certificates = pem_certificates(pem);
  // One malformed block fails the whole text, so such a file adds no anchor and a single error.
  if (!certificates) {
    roots.errors.push_back(fmt::format("{}: {}", origin, certificates.error().to_string()));
    return;
  }
  for (std::size_t i = 0; i < certificates->size(); ++i) {
    if (auto added = roots.store.add_der((*certificates)[i]); !added) {
      // Blocks of other labels are not counted: "certificate 2" is the second CERTIFICATE block,
      // not the second block.
      roots.errors.push_back(fmt::format("{}: certificate {}: {}", origin, i + 1, display(added.error())));
    }
  }
}

std::optional<std::string> process_environment(std::string_view name) {
  // The copy supplies the terminating NUL that getenv needs and a string_view need not have.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

LoadedRoots load_native_roots(const shared_types::HostPaths& host, const EnvLookup& environment) {
  LoadedRoots roots;
  std::optional<std::string> file = environment("SSL_CERT_FILE");
  std::optional<std::string> directories = environment("SSL_CERT_DIR");
  // A variable set to an empty string still counts as set and keeps Debian's bundle out.
  if (!file && !directories) {
    add_root_file(host(kDebianBundle), roots);
    return roots;
  }
  if (file) {
    add_root_file(*file, roots);
  }
  if (directories) {
    std::string_view rest = *directories;
    // "a::b" yields a, then an empty piece that is skipped, then b. The last piece has no colon
    // after it, so the whole rest is removed and the loop ends.
    while (!rest.empty()) {
      std::size_t colon = rest.find(':');
      std::string_view directory = rest.substr(0, colon);
      if (!directory.empty()) {
        add_root_directory(std::filesystem::path(directory), roots);
      }
      rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    }
  }
  return roots;
}

}  // namespace kelvo::platform::tls::x509
