// Finite-field DH agreement on RFC 7919's ffdhe2048 (our private exponent of
// 256 bits through priv_length; Botan draws a short one too) and DSA-2048/256
// signing and verification with SHA-256 on Botan's "dsa/botan/2048" group,
// each beside Botan's on the same group and keys. Prints
// "ratio dh2048-agree-botan", "ratio dsa2048-sign-botan" and
// "ratio dsa2048-verify-botan", our time over Botan's.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <botan/auto_rng.h>
#include <botan/bigint.h>
#include <botan/dh.h>
#include <botan/dl_group.h>
#include <botan/dsa.h>
#include <botan/pubkey.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/dsa.h>
#include <qiz-lc/mem.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"

namespace {

constexpr int kRepetitions = 5;
const std::vector<std::uint8_t> kMessage(32, 0x61);

BIGNUM* to_bn(const Botan::BigInt& value) {
  const std::vector<std::uint8_t> bytes = Botan::BigInt::encode(value);
  return BN_bin2bn(bytes.data(), bytes.size(), nullptr);
}

void require(bool ok) {
  if (!ok) {
    std::abort();
  }
}

Botan::RandomNumberGenerator& rng() {
  // Never destroyed: Botan's secure allocator may be gone by then.
  static auto& generator = *new Botan::AutoSeeded_RNG;
  return generator;
}

struct DhPair {
  DH* ours;
  std::unique_ptr<Botan::DH_PrivateKey> botan;
  std::vector<std::uint8_t> our_public;
};

DhPair& dh_pair() {
  static auto& pair = *[] {
    const Botan::DL_Group group("ffdhe/ietf/2048");
    auto* made = new DhPair{DH_new(), std::make_unique<Botan::DH_PrivateKey>(rng(), group), {}};
    require(DH_set0_pqg(made->ours, to_bn(group.get_p()), nullptr, to_bn(group.get_g())));
    made->ours->priv_length = 256;
    require(DH_generate_key(made->ours));
    made->our_public.resize(static_cast<std::size_t>(DH_size(made->ours)));
    require(BN_bn2bin_padded(made->our_public.data(), made->our_public.size(), DH_get0_pub_key(made->ours)));
    return made;
  }();
  return pair;
}

struct DsaPair {
  DSA* ours;
  std::unique_ptr<Botan::DSA_PrivateKey> botan;
};

DsaPair& dsa_pair() {
  static auto& pair = *[] {
    const Botan::DL_Group group("dsa/botan/2048");
    auto* made = new DsaPair{DSA_new(), std::make_unique<Botan::DSA_PrivateKey>(rng(), group)};
    made->ours->p = to_bn(group.get_p());
    made->ours->q = to_bn(group.get_q());
    made->ours->g = to_bn(group.get_g());
    require(DSA_generate_key(made->ours));
    return made;
  }();
  return pair;
}

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> digest(32);
  EVP_Digest(message.data(), message.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

void BM_OursDhAgree(benchmark::State& state) {
  DhPair& pair = dh_pair();
  BIGNUM* peer = to_bn(pair.botan->get_y());
  std::vector<std::uint8_t> secret(pair.our_public.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(DH_compute_key_padded(secret.data(), peer, pair.ours));
  }
  BN_free(peer);
}

void BM_BotanDhAgree(benchmark::State& state) {
  DhPair& pair = dh_pair();
  Botan::PK_Key_Agreement agreement(*pair.botan, rng(), "Raw");
  for (auto _ : state) {
    benchmark::DoNotOptimize(agreement.derive_key(0, pair.our_public));
  }
}

// Hashing included, as Botan's signer hashes the message too.
void BM_OursDsaSign(benchmark::State& state) {
  const DSA* dsa = dsa_pair().ours;
  for (auto _ : state) {
    const auto digest = sha256(kMessage);
    DSA_SIG_free(DSA_do_sign(digest.data(), digest.size(), dsa));
  }
}

void BM_OursDsaVerify(benchmark::State& state) {
  const DSA* dsa = dsa_pair().ours;
  DSA_SIG* sig = DSA_do_sign(sha256(kMessage).data(), 32, dsa);
  for (auto _ : state) {
    const auto digest = sha256(kMessage);
    benchmark::DoNotOptimize(DSA_do_verify(digest.data(), digest.size(), sig, dsa));
  }
  DSA_SIG_free(sig);
}

void BM_BotanDsaSign(benchmark::State& state) {
  Botan::PK_Signer signer(*dsa_pair().botan, rng(), "EMSA1(SHA-256)");
  for (auto _ : state) {
    benchmark::DoNotOptimize(signer.sign_message(kMessage, rng()));
  }
}

void BM_BotanDsaVerify(benchmark::State& state) {
  Botan::PK_Signer signer(*dsa_pair().botan, rng(), "EMSA1(SHA-256)");
  const auto sig = signer.sign_message(kMessage, rng());
  Botan::PK_Verifier verifier(*dsa_pair().botan, "EMSA1(SHA-256)");
  for (auto _ : state) {
    benchmark::DoNotOptimize(verifier.verify_message(kMessage, sig));
  }
}

BENCHMARK(BM_OursDhAgree)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_BotanDhAgree)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_OursDsaSign)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_BotanDsaSign)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_OursDsaVerify)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_BotanDsaVerify)->Repetitions(kRepetitions)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time of the whole process: the machine is shared, and waiting for a
  // core is not the code's cost.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool ok = reporter.print_ratio("dh2048-agree-botan", "BM_OursDhAgree", "BM_BotanDhAgree");
  ok &= reporter.print_ratio("dsa2048-sign-botan", "BM_OursDsaSign", "BM_BotanDsaSign");
  ok &= reporter.print_ratio("dsa2048-verify-botan", "BM_OursDsaVerify", "BM_BotanDsaVerify");
  return ok ? 0 : 1;
}
