// What the public-key bindings add over the C layer they call: RSA-2048
// PKCS#1 SHA-256 verification with the key parsed on every call (PKCS#1 and
// SubjectPublicKeyInfo forms) against RSA_verify on a key parsed once, ECDSA
// P-256 SHA-256 verification against ECDSA_verify, and an X25519 agreement
// (key generation included on both sides, as the bindings' keys are single-use)
// against X25519_keypair and X25519. Hashing is in both sides of each pair.
// Prints "ratio <case> <bindings/direct>".
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>
#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/curve25519.h>
#include <qiz-lc/ec.h>
#include <qiz-lc/ec_key.h>
#include <qiz-lc/ecdsa.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/nid.h>
#include <qiz-lc/rsa.h>
#include <qiz-lc/sha.h>

#include "bench/ratio_reporter.hpp"
#include "crypto/bindings/agreement.hpp"
#include "crypto/bindings/verification.hpp"

namespace {

namespace bindings = kelvo::crypto::bindings;

// More than one repetition makes the benchmark library emit median aggregates, which RatioReporter
// prefers over single runs when main asks for its ratios.
constexpr int kRepetitions = 5;
const std::vector<std::uint8_t> kMessage(256, 0x61);

// Unlike assert, this stays in builds that define NDEBUG, so calls with needed side effects can
// sit inside it.
void require(bool ok) {
  if (!ok) std::abort();
}

// Closes the builder and takes its bytes. CBB_finish hands the caller a buffer it must release
// with OPENSSL_free, so the bytes are copied into a vector first. The builder must not be used
// afterwards.
std::vector<std::uint8_t> finished(CBB* cbb) {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  require(CBB_finish(cbb, &data, &len) == 1);
  std::vector<std::uint8_t> bytes(data, data + len);
  OPENSSL_free(data);
  return bytes;
}

// Used for signing in the fixtures and inside the direct loops; the bindings are given the message
// itself instead.
std::array<std::uint8_t, SHA256_DIGEST_LENGTH> sha256(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(message.data(), message.size(), digest.data());
  return digest;
}

// One RSA key in the forms the benchmarks need: the parsed key for the direct side, two encodings
// of its public half for the bindings, and a signature over kMessage that both sides verify.
struct RsaFixture {
  RSA* key = RSA_new();
  std::vector<std::uint8_t> pkcs1;  // RSAPublicKey
  std::vector<std::uint8_t> spki;   // SubjectPublicKeyInfo around it
  std::vector<std::uint8_t> signature;
};

// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr std::uint8_t kRsaEncryptionOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// Wraps an RSAPublicKey as SEQUENCE { SEQUENCE { OID, NULL }, BIT STRING }. Opening the next child
// of a CBB closes the previous one and fills in its length, so the children must be written in
// encoding order and an earlier one not touched again.
std::vector<std::uint8_t> spki_of(std::span<const std::uint8_t> rsa_public_key) {
  CBB cbb, info, algorithm, oid, null, bits;
  // The wrapping fits in the 32 spare bytes: for a 270-byte key it adds 4 for the outer header, 15
  // for the algorithm and 5 for the bit string's header and first octet, 294 in all.
  require(CBB_init(&cbb, rsa_public_key.size() + 32) == 1);
  require(CBB_add_asn1(&cbb, &info, CBS_ASN1_SEQUENCE) == 1);
  require(CBB_add_asn1(&info, &algorithm, CBS_ASN1_SEQUENCE) == 1);
  require(CBB_add_asn1(&algorithm, &oid, CBS_ASN1_OBJECT) == 1);
  require(CBB_add_bytes(&oid, kRsaEncryptionOid, sizeof(kRsaEncryptionOid)) == 1);
  // Left empty on purpose of the encoding: RSA's algorithm identifier carries an explicit NULL
  // parameter, 05 00.
  require(CBB_add_asn1(&algorithm, &null, CBS_ASN1_NULL) == 1);
  require(CBB_add_asn1(&info, &bits, CBS_ASN1_BITSTRING) == 1);
  // The first octet of a bit string counts the unused bits at its end; the key is whole bytes, so
  // it is 0.
  require(CBB_add_u8(&bits, 0) == 1);
  require(CBB_add_bytes(&bits, rsa_public_key.data(), rsa_public_key.size()) == 1);
  return finished(&cbb);
}

// Built once, on the first call, and never freed, so the reference stays valid until the process
// ends. The benchmarks call it ahead of their loops, which keeps key generation and signing out of
// the timing.
const RsaFixture& rsa_fixture() {
  static const RsaFixture& fixture = *[] {
    auto* made = new RsaFixture;
    BIGNUM* e = BN_new();
    require(BN_set_word(e, RSA_F4) == 1);
    require(RSA_generate_key_ex(made->key, 2048, e, nullptr) == 1);
    BN_free(e);
    CBB cbb;
    // A 2048-bit modulus with exponent 65537 encodes to 270 bytes, so 300 holds it without
    // growing.
    require(CBB_init(&cbb, 300) == 1);
    require(RSA_marshal_public_key(&cbb, made->key) == 1);
    made->pkcs1 = finished(&cbb);
    made->spki = spki_of(made->pkcs1);
    const auto digest = sha256(kMessage);
    // RSA_size gives the room a signature needs, 256 bytes for this key; the length RSA_sign
    // reports then sets the final size.
    made->signature.resize(RSA_size(made->key));
    unsigned len = 0;
    require(RSA_sign(NID_sha256, digest.data(), digest.size(), made->signature.data(), &len, made->key) == 1);
    made->signature.resize(len);
    return made;
  }();
  return fixture;
}

struct EcdsaFixture {
  EC_KEY* key = EC_KEY_new();
  std::vector<std::uint8_t> point;  // uncompressed
  std::vector<std::uint8_t> signature;
};

// Same scheme as rsa_fixture: made on first use, kept for the life of the process, and shared by
// the bindings and direct benchmarks.
const EcdsaFixture& ecdsa_fixture() {
  static const EcdsaFixture& fixture = *[] {
    auto* made = new EcdsaFixture;
    // The curve has to be set before a key can be generated on it.
    require(EC_KEY_set_group(made->key, EC_group_p256()) == 1);
    require(EC_KEY_generate_key(made->key) == 1);
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates: 1 + 32 + 32 =
    // 65.
    made->point.resize(65);
    require(EC_POINT_point2oct(EC_KEY_get0_group(made->key), EC_KEY_get0_public_key(made->key),
                               POINT_CONVERSION_UNCOMPRESSED, made->point.data(), made->point.size(),
                               nullptr) == made->point.size());
    const auto digest = sha256(kMessage);
    // ECDSA_size is an upper bound. The DER length varies with the two integers in the signature,
    // so the vector is cut to the reported length; leftover bytes would spoil the encoding.
    made->signature.resize(ECDSA_size(made->key));
    unsigned len = 0;
    require(ECDSA_sign(0, digest.data(), digest.size(), made->signature.data(), &len, made->key) == 1);
    made->signature.resize(len);
    return made;
  }();
  return fixture;
}

void BM_BindingsRsaVerifyPkcs1Key(benchmark::State& state) {
  const RsaFixture& rsa = rsa_fixture();
  for (auto _ : state) {
    require(bindings::verification::kRsaPkcs1_2048_8192Sha256.verify(rsa.pkcs1, kMessage, rsa.signature).has_value());
  }
}

void BM_BindingsRsaVerifySpkiKey(benchmark::State& state) {
  const RsaFixture& rsa = rsa_fixture();
  for (auto _ : state) {
    require(bindings::verification::kRsaPkcs1_2048_8192Sha256.verify(rsa.spki, kMessage, rsa.signature).has_value());
  }
}

void BM_DirectRsaVerify(benchmark::State& state) {
  const RsaFixture& rsa = rsa_fixture();
  for (auto _ : state) {
    // Hashed anew on each pass because the bindings hash the message on each call; moving this out
    // of the loop would inflate the ratio.
    const auto digest = sha256(kMessage);
    require(RSA_verify(NID_sha256, digest.data(), digest.size(), rsa.signature.data(), rsa.signature.size(),
                       rsa.key) == 1);
  }
}

// The bindings receive the point as bytes on each call, while the direct side reuses the EC_KEY
// already built.
void BM_BindingsEcdsaP256Verify(benchmark::State& state) {
  const EcdsaFixture& ecdsa = ecdsa_fixture();
  for (auto _ : state) {
    require(bindings::verification::kEcdsaP256Sha256Asn1.verify(ecdsa.point, kMessage, ecdsa.signature).has_value());
  }
}

void BM_DirectEcdsaP256Verify(benchmark::State& state) {
  const EcdsaFixture& ecdsa = ecdsa_fixture();
  for (auto _ : state) {
    const auto digest = sha256(kMessage);
    require(ECDSA_verify(0, digest.data(), digest.size(), ecdsa.signature.data(), ecdsa.signature.size(),
                         ecdsa.key) == 1);
  }
}

// Only the peer's public value is needed to agree with it, so the private half is dropped.
std::array<std::uint8_t, 32> x25519_peer() {
  std::array<std::uint8_t, 32> peer{};
  std::array<std::uint8_t, 32> unused{};
  X25519_keypair(peer.data(), unused.data());
  return peer;
}

void BM_BindingsX25519Agree(benchmark::State& state) {
  const auto peer = x25519_peer();
  for (auto _ : state) {
    auto key = bindings::agreement::generate_key(bindings::AgreementAlgorithm::kX25519);
    require(key.has_value());
    // The key is moved into the agreement and cannot serve again, which is why each pass generates
    // a new one.
    auto secret = bindings::agreement::agree(std::move(*key), peer);
    require(secret.has_value());
    benchmark::DoNotOptimize(secret);
  }
}

void BM_DirectX25519Agree(benchmark::State& state) {
  const auto peer = x25519_peer();
  for (auto _ : state) {
    std::array<std::uint8_t, 32> public_value{};
    std::array<std::uint8_t, 32> private_key{};
    std::array<std::uint8_t, 32> secret{};
    X25519_keypair(public_value.data(), private_key.data());
    // X25519 returns 0 when the shared secret comes out all zero, as it does for a peer value of
    // small order.
    require(X25519(secret.data(), private_key.data(), peer.data()) == 1);
    benchmark::DoNotOptimize(secret);
    // Wiping happens inside the timed loop, so its cost counts on the direct side.
    OPENSSL_cleanse(private_key.data(), private_key.size());
    OPENSSL_cleanse(secret.data(), secret.size());
  }
}

BENCHMARK(BM_BindingsRsaVerifyPkcs1Key)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_BindingsRsaVerifySpkiKey)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_DirectRsaVerify)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_BindingsEcdsaP256Verify)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_DirectEcdsaP256Verify)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_BindingsX25519Agree)->Repetitions(kRepetitions)->MeasureProcessCPUTime();
BENCHMARK(BM_DirectX25519Agree)->Repetitions(kRepetitions)->MeasureProcessCPUTime();

}  // namespace

// Runs the benchmarks, then prints the four ratios; above 1 the bindings cost more than the direct
// calls. The exit status is 1 when a ratio has no figures, for example because a filter left out
// one of its benchmarks.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // CPU time of the whole process: the machine is shared.
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::cpu_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool ok = reporter.print_ratio("rsa2048_verify_pkcs1_key", "BM_BindingsRsaVerifyPkcs1Key", "BM_DirectRsaVerify");
  // &= evaluates its right side even when ok is already false, so one missing ratio does not keep
  // the later ones from printing.
  ok &= reporter.print_ratio("rsa2048_verify_spki_key", "BM_BindingsRsaVerifySpkiKey", "BM_DirectRsaVerify");
  ok &= reporter.print_ratio("ecdsa_p256_verify", "BM_BindingsEcdsaP256Verify", "BM_DirectEcdsaP256Verify");
  ok &= reporter.print_ratio("x25519_agree", "BM_BindingsX25519Agree", "BM_DirectX25519Agree");
  return ok ? 0 : 1;
}
