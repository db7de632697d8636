// Parsing the host's CA bundle, and validating a three-certificate ECDSA P-256
// chain and a three-certificate RSA-2048 chain (made by certtool at start),
// each beside Botan's X509_Certificate and x509_path_validate with every
// processor feature of Botan's cleared, so that both run portable code.
//
// The same work on both sides:
//  - parse_bundle: every certificate of the bundle parsed whole (names,
//    key, extensions), and the signature of every self-issued one checked
//    with its own key. Botan's X509_Certificate does that check as it parses
//    (a self-issued certificate whose signature fails is not self-signed to
//    it); ours parses with parse_certificate and checks the signature
//    after, where its verification refuses algorithms and keys it does not
//    serve (such as SHA-1 signatures) without computing anything. A
//    certificate that either side refuses to parse fails the benchmark; the
//    counters give how many certificates there are and how many
//    self-signatures each side found valid.
//  - validate_*: the end entity and the intermediate parsed on every
//    validation, the path built to the root, which was parsed once into
//    each store, and two signatures checked: the end entity's and the
//    intermediate's (neither side checks the root's own signature again),
//    validity at a fixed time, the usages and the host name.
//
// Prints "ratio parse_bundle", "ratio validate_ecdsa_p256_chain" and
// "ratio validate_rsa2048_chain", our CPU time over Botan's.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/certstor.h>
#include <botan/cpuid.h>
#include <botan/x509path.h>

#include "bench/ratio_reporter.hpp"
#include "platform/tls/testing/certtool.hpp"
#include "platform/tls/x509/bindings_signature.hpp"
#include "platform/tls/x509/pem.hpp"
#include "platform/tls/x509/signature.hpp"
#include "platform/tls/x509/verifier.hpp"

namespace {

namespace x509 = kelvo::platform::tls::x509;
using Der = std::vector<std::uint8_t>;

constexpr int kRepetitions = 5;
constexpr const char* kServerName = "www.example.com";
const std::chrono::sys_seconds kNow{std::chrono::sys_days{std::chrono::year{2030} / 6 / 1}};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Der first_certificate(const std::string& pem) {
  auto certificates = x509::pem_certificates(pem);
  if (!certificates || certificates->empty()) {
    std::cerr << "no certificate\n";
    std::exit(1);
  }
  return certificates->front();
}

struct Chain {
  Der root, intermediate, leaf;
};

// Root, intermediate and leaf, each with a fresh key of `key_type`.
Chain make_chain(const std::string& name, const std::vector<std::string>& key_type) {
  char pattern[] = "/tmp/kelvo-x509-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(pattern);
  const std::string dates =
      "activation_date = \"2020-01-01 00:00:00 UTC\"\nexpiration_date = \"2040-01-01 00:00:00 UTC\"\n";
  const std::string templates[] = {
      "cn = \"" + name + " Root\"\nca\ncert_signing_key\n" + dates,
      "cn = \"" + name + " Intermediate\"\nca\ncert_signing_key\n" + dates,
      "cn = \"leaf\"\ndns_name = \"www.example.com\"\ntls_www_server\nsigning_key\n" + dates,
  };
  std::string pems[3];
  for (int i = 0; i < 3; ++i) {
    std::string stem = (dir / std::to_string(i)).string();
    std::vector<std::string> key_arguments{"--generate-privkey", "--outfile", stem + ".key"};
    key_arguments.insert(key_arguments.end(), key_type.begin(), key_type.end());
    kelvo::platform::tls::testing::run_certtool(key_arguments);
    std::ofstream(stem + ".tmpl") << templates[i];
    std::vector<std::string> arguments{"--load-privkey", stem + ".key", "--template",
                                       stem + ".tmpl",   "--outfile",   stem + ".pem"};
    if (i == 0) {
      arguments.insert(arguments.begin(), "--generate-self-signed");
    } else {
      std::string issuer = (dir / std::to_string(i - 1)).string();
      arguments.insert(arguments.begin(), {"--generate-certificate", "--load-ca-certificate", issuer + ".pem",
                                           "--load-ca-privkey", issuer + ".key"});
    }
    kelvo::platform::tls::testing::run_certtool(arguments);
    pems[i] = read_text(stem + ".pem");
  }
  std::filesystem::remove_all(dir);
  return {first_certificate(pems[0]), first_certificate(pems[1]), first_certificate(pems[2])};
}

const std::vector<Der>& bundle() {
  static const std::vector<Der> certificates = [] {
    auto parsed = x509::pem_certificates(read_text("/etc/ssl/certs/ca-certificates.crt"));
    return parsed ? *parsed : std::vector<Der>{};
  }();
  return certificates;
}

const Chain& ecdsa_chain() {
  static const Chain chain = make_chain("ECDSA", {"--key-type", "ecdsa", "--curve", "secp256r1"});
  return chain;
}

const Chain& rsa_chain() {
  static const Chain chain = make_chain("RSA", {"--key-type", "rsa", "--bits", "2048"});
  return chain;
}

void BM_OursParseBundle(benchmark::State& state) {
  std::size_t self_signed = 0;
  for (auto _ : state) {
    self_signed = 0;
    for (const Der& der : bundle()) {
      auto certificate = x509::parse_certificate(der);
      if (!certificate) {
        state.SkipWithError("a certificate of the bundle was refused");
        return;
      }
      if (certificate->self_issued() &&
          x509::check_certificate_signature(x509::verify_with_bindings, *certificate, *certificate)) {
        ++self_signed;
      }
      benchmark::DoNotOptimize(certificate);
    }
  }
  state.counters["certificates"] = static_cast<double>(bundle().size());
  state.counters["self_signed"] = static_cast<double>(self_signed);
}

void BM_BotanParseBundle(benchmark::State& state) {
  std::size_t self_signed = 0;
  for (auto _ : state) {
    self_signed = 0;
    for (const Der& der : bundle()) {
      Botan::X509_Certificate certificate(der.data(), der.size());
      if (certificate.is_self_signed()) ++self_signed;
      benchmark::DoNotOptimize(certificate);
    }
  }
  state.counters["certificates"] = static_cast<double>(bundle().size());
  state.counters["self_signed"] = static_cast<double>(self_signed);
}

void ours_validate(benchmark::State& state, const Chain& chain) {
  x509::RootStore roots;
  if (!roots.add_der(chain.root)) {
    state.SkipWithError("root refused");
    return;
  }
  x509::ServerCertVerifier verifier(roots);
  const x509::Bytes intermediates[] = {chain.intermediate};
  for (auto _ : state) {
    if (!verifier.verify_server_cert(chain.leaf, intermediates, kServerName, kNow)) {
      state.SkipWithError("chain refused");
      return;
    }
  }
}

void botan_validate(benchmark::State& state, const Chain& chain) {
  Botan::Certificate_Store_In_Memory store;
  store.add_certificate(Botan::X509_Certificate(chain.root.data(), chain.root.size()));
  const Botan::Path_Validation_Restrictions restrictions(false, 110);
  for (auto _ : state) {
    std::vector<Botan::X509_Certificate> offered{
        Botan::X509_Certificate(chain.leaf.data(), chain.leaf.size()),
        Botan::X509_Certificate(chain.intermediate.data(), chain.intermediate.size())};
    auto result =
        Botan::x509_path_validate(offered, restrictions, store, kServerName, Botan::Usage_Type::TLS_SERVER_AUTH, kNow);
    if (!result.successful_validation()) {
      state.SkipWithError(result.result_string().c_str());
      return;
    }
  }
}

void BM_OursValidateEcdsa(benchmark::State& state) { ours_validate(state, ecdsa_chain()); }
void BM_BotanValidateEcdsa(benchmark::State& state) { botan_validate(state, ecdsa_chain()); }
void BM_OursValidateRsa(benchmark::State& state) { ours_validate(state, rsa_chain()); }
void BM_BotanValidateRsa(benchmark::State& state) { botan_validate(state, rsa_chain()); }

BENCHMARK(BM_OursParseBundle)->Repetitions(kRepetitions);
BENCHMARK(BM_BotanParseBundle)->Repetitions(kRepetitions);
BENCHMARK(BM_OursValidateEcdsa)->Repetitions(kRepetitions);
BENCHMARK(BM_BotanValidateEcdsa)->Repetitions(kRepetitions);
BENCHMARK(BM_OursValidateRsa)->Repetitions(kRepetitions);
BENCHMARK(BM_BotanValidateRsa)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  for (int bit = 0; bit < 63; ++bit) {
    Botan::CPUID::clear_cpuid_bit(static_cast<Botan::CPUID::CPUID_bits>(std::uint64_t{1} << bit));
  }
  benchmark::Initialize(&argc, argv);
  if (bundle().empty()) {
    std::cerr << "no certificate in /etc/ssl/certs/ca-certificates.crt\n";
    return 1;
  }
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool ok = reporter.print_ratio("parse_bundle", "BM_OursParseBundle", "BM_BotanParseBundle");
  ok &= reporter.print_ratio("validate_ecdsa_p256_chain", "BM_OursValidateEcdsa", "BM_BotanValidateEcdsa");
  ok &= reporter.print_ratio("validate_rsa2048_chain", "BM_OursValidateRsa", "BM_BotanValidateRsa");
  return ok ? 0 : 1;
}
