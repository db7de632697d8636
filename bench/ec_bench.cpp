// ECDSA signing (32-byte digest) and verification, ECDH (decoding, checking
// and multiplying the peer's point, as a TLS key share costs) and key
// generation on P-224, P-256, P-384, P-521 and secp256k1, ours beside Botan's with
// every CPU feature bit cleared. Prints "ratio <curve>_<op> <ours/Botan's
// time>" per case at the end.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/auto_rng.h>
#include <botan/cpuid.h>
#include <botan/ec_group.h>
#include <botan/ecdh.h>
#include <botan/ecdsa.h>
#include <botan/pubkey.h>
#include <qiz-lc/ecdh.h>
#include <qiz-lc/ecdsa.h>

#include "bench/ratio_reporter.hpp"

namespace {

// Every case is measured five times, and the library then adds mean and median rows.
constexpr int kRepetitions = 5;

struct BenchCurve {
  const char* label;
  const EC_GROUP* (*ours)();
  const char* botan;
};

// Botan knows the NIST curves by their SEC names, so P-256 is secp256r1 there. Both columns of a
// row must mean the same curve, or its ratio compares unlike arithmetic.
const BenchCurve kBenchCurves[] = {{"p224", EC_group_p224, "secp224r1"},
                                   {"p256", EC_group_p256, "secp256r1"},
                                   {"p384", EC_group_p384, "secp384r1"},
                                   {"p521", EC_group_p521, "secp521r1"},
                                   {"secp256k1", EC_group_secp256k1, "secp256k1"}};

// Signed as it stands, without hashing. ECDSA uses no more bits than the group order has: on P-224
// it keeps the leftmost 224 of these 256, on P-521 it takes them all.
const std::vector<std::uint8_t> kDigest(32, 0xa5);

// Clears bits 0 to 62 one by one. The flags belong to the whole process and nothing here sets them
// again. Each Botan benchmark below calls this before it builds a key, so code chosen at
// construction sees them cleared too.
void botan_portable() {
  for (int bit = 0; bit < 63; ++bit) {
    Botan::CPUID::clear_cpuid_bit(static_cast<Botan::CPUID::CPUID_bits>(std::uint64_t{1} << bit));
  }
}

// Returns a new key pair that the caller must release with EC_KEY_free, or null when a step fails.
// EC_KEY_free accepts null, so one branch covers a failed allocation too.
EC_KEY* our_key(const BenchCurve& curve) {
  EC_KEY* key = EC_KEY_new();
  if (key == nullptr || !EC_KEY_set_group(key, curve.ours()) || !EC_KEY_generate_key(key)) {
    EC_KEY_free(key);
    return nullptr;
  }
  return key;
}

// The first call has no buffer and only returns the length; the second writes the point.
// Uncompressed, that is a format byte and two coordinates: 1 + 2 * 32 = 65 bytes on P-256, 1 + 2 *
// 66 = 133 on P-521.
std::vector<std::uint8_t> our_public_bytes(const EC_KEY* key) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  std::vector<std::uint8_t> out(
      EC_POINT_point2oct(group, EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr));
  EC_POINT_point2oct(group, EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                     nullptr);
  return out;
}

void BM_OursSign(benchmark::State& state, const BenchCurve& curve) {
  EC_KEY* key = our_key(curve);
  // ECDSA_size is an upper bound: a DER signature's length varies with the values in it, and the
  // real one comes back in len.
  std::vector<std::uint8_t> sig(ECDSA_size(key));
  for (auto _ : state) {
    unsigned len = 0;
    benchmark::DoNotOptimize(ECDSA_sign(0, kDigest.data(), kDigest.size(), sig.data(), &len, key));
  }
  EC_KEY_free(key);
}

void BM_BotanSign(benchmark::State& state, const BenchCurve& curve) {
  botan_portable();
  Botan::AutoSeeded_RNG rng;
  const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group(curve.botan));
  // "Raw" takes the message as the digest itself, and DER_SEQUENCE matches the encoding ECDSA_sign
  // writes.
  Botan::PK_Signer signer(key, rng, "Raw", Botan::DER_SEQUENCE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(signer.sign_message(kDigest, rng));
  }
}

void BM_OursVerify(benchmark::State& state, const BenchCurve& curve) {
  EC_KEY* key = our_key(curve);
  std::vector<std::uint8_t> sig(ECDSA_size(key));
  unsigned len = 0;
  // Made once, before the timing starts. Verification is given len rather than sig.size(), because
  // the DER form may be shorter than its buffer.
  ECDSA_sign(0, kDigest.data(), kDigest.size(), sig.data(), &len, key);
  for (auto _ : state) {
    if (!ECDSA_verify(0, kDigest.data(), kDigest.size(), sig.data(), len, key)) {
      state.SkipWithError("verification failed");
    }
  }
  EC_KEY_free(key);
}

void BM_BotanVerify(benchmark::State& state, const BenchCurve& curve) {
  botan_portable();
  Botan::AutoSeeded_RNG rng;
  const Botan::ECDSA_PrivateKey key(rng, Botan::EC_Group(curve.botan));
  Botan::PK_Signer signer(key, rng, "Raw", Botan::DER_SEQUENCE);
  const auto sig = signer.sign_message(kDigest, rng);
  Botan::PK_Verifier verifier(key, "Raw", Botan::DER_SEQUENCE);
  for (auto _ : state) {
    if (!verifier.verify_message(kDigest, sig)) {
      state.SkipWithError("verification failed");
    }
  }
}

// The peer's point stays encoded until the loop, so each iteration pays for decoding it, while key
// generation and the EC_POINT allocation go untimed.
void BM_OursEcdh(benchmark::State& state, const BenchCurve& curve) {
  EC_KEY* key = our_key(curve);
  EC_KEY* peer_key = our_key(curve);
  const auto peer_bytes = our_public_bytes(peer_key);
  const EC_GROUP* group = curve.ours();
  EC_POINT* peer = EC_POINT_new(group);
  // Room for the longest secret, the x coordinate on P-521: 521 bits round up to 66 bytes.
  std::uint8_t secret[66];
  for (auto _ : state) {
    std::size_t len = sizeof secret;
    if (!EC_POINT_oct2point(group, peer, peer_bytes.data(), peer_bytes.size(), nullptr) ||
        !ECDH_compute_shared_secret(secret, &len, peer, key)) {
      state.SkipWithError("ECDH failed");
    }
  }
  EC_POINT_free(peer);
  EC_KEY_free(peer_key);
  EC_KEY_free(key);
}

void BM_BotanEcdh(benchmark::State& state, const BenchCurve& curve) {
  botan_portable();
  Botan::AutoSeeded_RNG rng;
  const Botan::EC_Group group(curve.botan);
  const Botan::ECDH_PrivateKey key(rng, group), peer(rng, group);
  const auto peer_bytes = peer.public_value();
  // "Raw" applies no key derivation, and the length 0 passed below asks for the whole shared
  // secret.
  Botan::PK_Key_Agreement agreement(key, rng, "Raw");
  for (auto _ : state) {
    benchmark::DoNotOptimize(agreement.derive_key(0, peer_bytes));
  }
}

void BM_OursKeygen(benchmark::State& state, const BenchCurve& curve) {
  EC_KEY* key = our_key(curve);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EC_KEY_generate_key(key));
  }
  EC_KEY_free(key);
}

void BM_BotanKeygen(benchmark::State& state, const BenchCurve& curve) {
  botan_portable();
  Botan::AutoSeeded_RNG rng;
  const Botan::EC_Group group(curve.botan);
  for (auto _ : state) {
    // Botan generates the pair in the constructor, so each iteration makes and destroys a key
    // object, where BM_OursKeygen refills one EC_KEY.
    const Botan::ECDSA_PrivateKey key(rng, group);
    benchmark::DoNotOptimize(&key);
  }
}

struct Op {
  const char* label;
  void (*ours)(benchmark::State&, const BenchCurve&);
  void (*botan)(benchmark::State&, const BenchCurve&);
};

const Op kOps[] = {{"ecdsa_sign", BM_OursSign, BM_BotanSign},
                   {"ecdsa_verify", BM_OursVerify, BM_BotanVerify},
                   {"ecdh", BM_OursEcdh, BM_BotanEcdh},
                   {"keygen", BM_OursKeygen, BM_BotanKeygen}};

// Serves both registration and lookup, so the two names agree. For example, "ours", ECDH and P-256
// give "ours/p256_ecdh".
std::string case_name(const char* side, const Op& op, const BenchCurve& curve) {
  return std::string(side) + "/" + curve.label + "_" + op.label;
}

// Done at run time because the names come from the tables: 5 curves * 4 operations * 2 sides = 40
// cases.
void register_benchmarks() {
  for (const BenchCurve& curve : kBenchCurves) {
    for (const Op& op : kOps) {
      benchmark::RegisterBenchmark(case_name("ours", op, curve).c_str(), op.ours, curve)->Repetitions(kRepetitions);
      benchmark::RegisterBenchmark(case_name("botan", op, curve).c_str(), op.botan, curve)->Repetitions(kRepetitions);
    }
  }
}

// Returns false when a case is missing.
bool print_ratios(kelvo::bench::RatioReporter& reporter) {
  std::ostream& out = reporter.GetOutputStream();
  out << '\n';
  bool complete = true;
  for (const BenchCurve& curve : kBenchCurves) {
    for (const Op& op : kOps) {
      // The call stands left of && so that it still runs, and prints its ratio, after an earlier
      // case was missing.
      complete = reporter.print_ratio(std::string(curve.label) + "_" + op.label, case_name("ours", op, curve),
                                      case_name("botan", op, curve)) &&
                 complete;
    }
  }
  out.flush();
  return complete;
}

}  // namespace

// Registration has to precede the run, and the ratios follow it, once the reporter has the
// results. A filter that leaves out a case therefore leads to exit code 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_benchmarks();
  // CPU time: the machine is shared, and waiting for a core is not the code's cost.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return print_ratios(reporter) ? 0 : 1;
}
