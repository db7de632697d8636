#include "platform/http/testing/test_pki.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/tls/testing/certtool.hpp"
#include "platform/tls/x509/pem.hpp"

namespace kelvo::platform::http::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCaTemplate = "cn = {}\nca\ncert_signing_key\nexpiration_days = 2\n";
constexpr std::string_view kServerTemplate = "cn = {0}\ndns_name = {0}\n{1}tls_www_server\nsigning_key\n{2}\n";
constexpr std::string_view kLocalAddress = "ip_address = 127.0.0.1\n";
constexpr std::string_view kTwoDays = "expiration_days = 2";
constexpr std::string_view kLongGone =
    "activation_date = \"2020-01-01 00:00:00\"\nexpiration_date = \"2020-02-01 00:00:00\"";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void make_key(const fs::path& key) {
  tls::testing::run_certtool(
      {"--generate-privkey", "--key-type=ecdsa", "--curve=secp256r1", "--outfile", key.string()});
}

// A self-signed root or, with an issuer, a certificate it signs; `template_text` is certtool's.
void make_certificate(const fs::path& out, const fs::path& key, std::string_view template_text,
                      const fs::path* issuer = nullptr, const fs::path* issuer_key = nullptr) {
  const fs::path template_file = out.string() + ".template";
  write_text(template_file, template_text);
  std::vector<std::string> arguments = {"--load-privkey",       key.string(), "--template",
                                        template_file.string(), "--outfile",  out.string()};
  if (issuer) {
    arguments.insert(arguments.begin(), {"--generate-certificate", "--load-ca-certificate", issuer->string(),
                                         "--load-ca-privkey", issuer_key->string()});
  } else {
    arguments.insert(arguments.begin(), "--generate-self-signed");
  }
  tls::testing::run_certtool(std::move(arguments));
}

fs::path intermediate_of(const fs::path& dir) { return dir / "intermediate.pem"; }
fs::path intermediate_key_of(const fs::path& dir) { return dir / "intermediate.key"; }

// A certificate for `name` under the intermediate, with `pki`'s server key.
void issue_server(const TestPki& pki, const fs::path& out, std::string_view name, std::string_view address,
                  std::string_view validity, const fs::path& issuer, const fs::path& issuer_key) {
  make_certificate(out, pki.key, fmt::format(kServerTemplate, name, address, validity), &issuer, &issuer_key);
}

}  // namespace

Result<TestPki> make_test_pki(const fs::path& dir) {
  TestPki pki{dir,
              dir / "root.pem",
              dir / "other-root.pem",
              dir / "server.key",
              dir / "server.pem",
              dir / "leaf-only.pem",
              dir / "expired.pem",
              dir / "untrusted.pem",
              dir / "alt-name.pem"};
  try {
    const fs::path root_key = dir / "root.key";
    const fs::path other_key = dir / "other-root.key";
    const fs::path intermediate = intermediate_of(dir);
    const fs::path intermediate_key = intermediate_key_of(dir);
    for (const auto& key : {root_key, other_key, intermediate_key, pki.key}) make_key(key);
    make_certificate(pki.root, root_key, fmt::format(kCaTemplate, "Test Root"));
    make_certificate(pki.other_root, other_key, fmt::format(kCaTemplate, "Other Root"));
    make_certificate(intermediate, intermediate_key, fmt::format(kCaTemplate, "Test Intermediate"), &pki.root,
                     &root_key);
    issue_server(pki, pki.leaf_only, "localhost", kLocalAddress, kTwoDays, intermediate, intermediate_key);
    issue_server(pki, pki.expired, "localhost", kLocalAddress, kLongGone, intermediate, intermediate_key);
    issue_server(pki, pki.alt_name, "alt.test", "", kTwoDays, intermediate, intermediate_key);
    issue_server(pki, pki.untrusted, "localhost", kLocalAddress, kTwoDays, pki.other_root, other_key);
    const std::string intermediate_pem = read_text(intermediate);
    write_text(pki.server, read_text(pki.leaf_only) + intermediate_pem);
    for (const auto& chained : {pki.expired, pki.alt_name}) write_text(chained, read_text(chained) + intermediate_pem);
  } catch (const std::exception& failure) {
    return std::unexpected(Error(fmt::format("making the test certificates: {}", failure.what())));
  }
  return pki;
}

Result<fs::path> make_server_certificate(const TestPki& pki, std::string_view dns_name) {
  const fs::path out = pki.dir / fmt::format("{}.pem", dns_name);
  try {
    issue_server(pki, out, dns_name, "", kTwoDays, intermediate_of(pki.dir), intermediate_key_of(pki.dir));
    write_text(out, read_text(out) + read_text(intermediate_of(pki.dir)));
  } catch (const std::exception& failure) {
    return std::unexpected(Error(fmt::format("making a certificate for {}: {}", dns_name, failure.what())));
  }
  return out;
}

Result<std::vector<std::vector<std::uint8_t>>> pem_file_certificates(const fs::path& pem) {
  return tls::x509::pem_certificates(read_text(pem));
}

Result<std::unique_ptr<PeerProcess>> start_gnutls_serv(const fs::path& certificate, const fs::path& key, bool echo,
                                                       std::vector<std::string> extra_arguments) {
  return PeerProcess::start({
      .name = "gnutls-serv",
      .program = "/usr/bin/gnutls-serv",
      .ports = 1,
      .configure = [=](const fs::path&, std::span<const std::uint16_t> ports) -> Result<std::vector<std::string>> {
        std::vector<std::string> arguments = {
            "--disable-client-cert", "--port",    std::to_string(ports[0]), "--x509certfile", certificate.string(),
            "--x509keyfile",         key.string()};
        if (echo) arguments.emplace_back("--echo");
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        return arguments;
      },
      .settled = {},
  });
}

}  // namespace kelvo::platform::http::testing
