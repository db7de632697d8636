// Zentag request signing of a typical request (8 headers, a 1 KiB body, a
// session token) beside the hashing it cannot avoid, through the same
// bindings: SHA-256 of the body and of a text as long as the canonical
// request, and the five HMACs of the key chain and the signature.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/bindings/digest.hpp"
#include "crypto/bindings/hmac.hpp"
#include "sdk/qiz-credential-types/credentials.hpp"
#include "sdk/qiz-zentag/http_request/canonical_request.hpp"
#include "sdk/qiz-zentag/http_request/sign.hpp"

namespace {

namespace bindings = kelvo::crypto::bindings;
namespace zentag = qiz::zentag::http_request;

// The Content-Length header below states this size as well, so the two have to change together.
const std::string kBody(1024, 'b');

// One fixture for both benchmarks, so the hashing baseline is sized from the very request that is
// signed. The members are initialised in the order they are declared, and `params` takes
// `identity`, so `identity` has to stay above it.
struct TypicalRequest {
  qiz::forgix::runtime_api::Identity identity{std::make_shared<const qiz::credential_types::Credentials>(
                                                  "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                                  "session-token-of-some-length", std::nullopt, "bench"),
                                              std::nullopt};
  zentag::SignableRequest request =
      *zentag::SignableRequest::make("GET", "https://files.eu-west-1.example.com/2015-02-01/file-systems?MaxItems=10",
                                     {{"Host", "files.eu-west-1.example.com"},
                                      {"Content-Type", "application/json"},
                                      {"Accept", "application/json"},
                                      {"User-Agent", "qiz-sdk/1.0 os/linux"},
                                      {"X-Vrx-User-Agent", "qiz-sdk/1.0"},
                                      {"Vrx-Sdk-Invocation-Id", "9f1c6e0a-1b2c-4d3e-8f90-0a1b2c3d4e5f"},
                                      {"Vrx-Sdk-Request", "attempt=1; max=3"},
                                      {"Content-Length", "1024"}},
                                     zentag::SignableBody::bytes(kBody));
  // Read as Unix seconds, this time falls on the day that BM_HashingAlone spells out as the first
  // input of its key chain.
  zentag::SigningParams params{identity, "eu-west-1", "files", {1704164645, 0}, {}};
};

// The request is built before the loop, so its parsing and header setup stay out of the measured
// time.
void BM_Sign(benchmark::State& state) {
  const TypicalRequest typical;
  for (auto _ : state) benchmark::DoNotOptimize(zentag::sign(typical.request, zentag::V4{typical.params}, {}));
}
BENCHMARK(BM_Sign);

void BM_HashingAlone(benchmark::State& state) {
  const TypicalRequest typical;
  // Built once, outside the timed loop, just to learn its length. SHA-256 does the same work for
  // any text of equal length, so filler of that size costs what the real canonical request would.
  const std::string canonical_sized(
      zentag::CanonicalRequest::build(typical.request, typical.params)->to_string().size(), 'c');
  // A view without a copy: the text has to outlive the span.
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(bindings::digest::sha256_hex(kBody));
    benchmark::DoNotOptimize(bindings::digest::sha256_hex(canonical_sized));
    // The chain starts from a fixed prefix joined to the secret key of TypicalRequest. The string
    // is made inside the loop, so building it is part of the baseline's time.
    const std::string first_key = "QIZ4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    auto tag = bindings::HmacKey(bindings::digest::kSha256, bytes(first_key)).sign(bytes("20240102"));
    // Each tag becomes the key of the next HMAC. These four rounds and the one above make the five
    // that a signature needs; the last round stands for signing the string itself.
    for (const std::string_view step : {"eu-west-1", "files", "qiz4_request", "a string to sign of some length"}) {
      tag = bindings::HmacKey(bindings::digest::kSha256, tag.bytes()).sign(bytes(step));
    }
    benchmark::DoNotOptimize(tag);
  }
}
BENCHMARK(BM_HashingAlone);

}  // namespace

// The ratio is looked up by benchmark name, so renaming either function means changing the strings
// here too. What print_ratio returns decides the exit status, which lets a script act on the
// result.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Goal: signing at most 2x the hashing alone.
  return reporter.print_ratio("sign/hashing_alone", "BM_Sign", "BM_HashingAlone") ? 0 : 1;
}
