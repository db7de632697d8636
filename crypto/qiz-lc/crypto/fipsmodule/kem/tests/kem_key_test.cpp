// The key object: initialising for a set, the raw setters, and the seed
// setter's refusals and allocation failures.
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/kem.h>
#include <qiz-lc/nid.h>

#include "crypto/qiz-lc/crypto/fipsmodule/kem/kem.hpp"
#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct KemKeyDeleter {
  void operator()(KEM_KEY* key) const { KEM_KEY_free(key); }
};
using KemKey = std::unique_ptr<KEM_KEY, KemKeyDeleter>;

const KEM* mlkem768() { return KEM_find_kem_by_nid(NID_MLKEM768); }

// Bound to ML-KEM-768 and holding no keys: what the seed setter accepts.
KemKey bound_key() {
  KemKey key(KEM_KEY_new());
  qiz::lc::kem::kem_key_bind(key.get(), mlkem768());
  return key;
}

Bytes bytes_of(const std::uint8_t* buffer, std::size_t len) {
  return buffer == nullptr ? Bytes{} : Bytes(buffer, buffer + len);
}

// What a key holds, to compare before and after a refused call.
struct Contents {
  const KEM* kem;
  Bytes ek, dk, seed;
  bool operator==(const Contents&) const = default;
};

Contents contents(const KEM_KEY* key) {
  const std::size_t ek_len = key->kem == nullptr ? 0 : key->kem->public_key_len;
  const std::size_t dk_len = key->kem == nullptr ? 0 : key->kem->secret_key_len;
  return {key->kem, bytes_of(key->public_key, ek_len), bytes_of(key->secret_key, dk_len), bytes_of(key->seed, 64)};
}

Bytes seed_of(std::size_t len) {
  Bytes seed(len);
  for (std::size_t i = 0; i < len; ++i) {
    seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  return seed;
}

int set_seed(KEM_KEY* key, const Bytes& seed) {
  CBS cbs;
  CBS_init(&cbs, seed.data(), seed.size());
  return KEM_KEY_set_raw_keypair_from_seed(key, &cbs);
}

TEST(QizLcKemKey, SeedGivesTheSlotsKeysAndIsKept) {
  for (const int nid : {NID_MLKEM512, NID_MLKEM768, NID_MLKEM1024}) {
    const KEM* kem = KEM_find_kem_by_nid(nid);
    KemKey key(KEM_KEY_new());
    ASSERT_TRUE(key);
    qiz::lc::kem::kem_key_bind(key.get(), kem);
    const Bytes seed = seed_of(64);
    ASSERT_EQ(set_seed(key.get(), seed), 1) << nid;

    Bytes ek(kem->public_key_len);
    Bytes dk(kem->secret_key_len);
    std::size_t ek_len = ek.size();
    std::size_t dk_len = dk.size();
    ASSERT_EQ(kem->method->generate_from_seed(ek.data(), &ek_len, dk.data(), &dk_len, seed.data()), 1);
    EXPECT_EQ(contents(key.get()), (Contents{kem, ek, dk, seed})) << nid;
    EXPECT_EQ(KEM_KEY_get0_kem(key.get()), kem);
  }
}

struct RefusalCase {
  const char* name;
  KemKey (*make_key)();
  bool null_seed;
  std::size_t seed_len;
  int reason;
};

const RefusalCase kRefusals[] = {
    {"null key", [] { return KemKey(); }, false, 64, ERR_R_PASSED_NULL_PARAMETER},
    {"null seed", bound_key, true, 64, ERR_R_PASSED_NULL_PARAMETER},
    {"unbound key", [] { return KemKey(KEM_KEY_new()); }, false, 64, ERR_R_PASSED_NULL_PARAMETER},
    {"initialised for the set",
     [] {
       KemKey key(KEM_KEY_new());
       EXPECT_EQ(KEM_KEY_init(key.get(), mlkem768()), 1);
       return key;
     },
     false, 64, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED},
    {"holding a public key",
     [] {
       KemKey key = bound_key();
       const Bytes ek(1184, 0x33);
       EXPECT_EQ(KEM_KEY_set_raw_public_key(key.get(), ek.data()), 1);
       return key;
     },
     false, 64, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED},
    {"holding a secret key",
     [] {
       KemKey key = bound_key();
       const Bytes dk(2400, 0x44);
       EXPECT_EQ(KEM_KEY_set_raw_secret_key(key.get(), dk.data()), 1);
       return key;
     },
     false, 64, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED},
    {"63-byte seed", bound_key, false, 63, ERR_R_OVERFLOW},
    {"65-byte seed", bound_key, false, 65, ERR_R_OVERFLOW},
};

// Each refusal queues its reason and leaves the key exactly as it was.
TEST(QizLcKemKey, SeedSetterRefusals) {
  for (const RefusalCase& c : kRefusals) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    KemKey key = c.make_key();
    const Contents before = key ? contents(key.get()) : Contents{};
    const Bytes seed = seed_of(c.seed_len);
    CBS cbs;
    CBS_init(&cbs, seed.data(), seed.size());
    EXPECT_EQ(KEM_KEY_set_raw_keypair_from_seed(key.get(), c.null_seed ? nullptr : &cbs), 0);
    EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_CRYPTO, c.reason));
    if (key) {
      EXPECT_EQ(contents(key.get()), before);
    }
  }
  ERR_clear_error();
}

struct AllocationCase {
  const char* name;
  std::size_t failing_allocation;
  bool stays_bound;
};

// ek and dk are allocated first, then the seed copy; a key whose seed cannot
// be kept is emptied and unbound.
const AllocationCase kAllocationFailures[] = {
    {"ek buffer", 1, true},
    {"dk buffer", 2, true},
    {"seed copy", 3, false},
};

TEST(QizLcKemKey, SeedSetterAllocationFailures) {
  for (const AllocationCase& c : kAllocationFailures) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    KemKey key = bound_key();
    qiz::lc::mem::fail_nth_allocation(c.failing_allocation);
    const int result = set_seed(key.get(), seed_of(64));
    qiz::lc::mem::fail_nth_allocation(0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ERR_peek_last_error(), ERR_PACK(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE));
    const Contents expected{c.stays_bound ? mlkem768() : nullptr, {}, {}, {}};
    EXPECT_EQ(contents(key.get()), expected);
  }
  ERR_clear_error();
}

TEST(QizLcKemKey, InitialiseGivesZeroedBuffersOfTheSet) {
  KemKey key(KEM_KEY_new());
  ASSERT_EQ(KEM_KEY_init(key.get(), KEM_find_kem_by_nid(NID_MLKEM512)), 1);
  ASSERT_EQ(set_seed(key.get(), seed_of(64)), 0);
  ERR_clear_error();

  // Initialising again for another set drops what the key held.
  const KEM* kem = KEM_find_kem_by_nid(NID_MLKEM1024);
  ASSERT_EQ(KEM_KEY_init(key.get(), kem), 1);
  EXPECT_EQ(contents(key.get()), (Contents{kem, Bytes(1568), Bytes(3168), {}}));

  EXPECT_EQ(KEM_KEY_init(nullptr, kem), 0);
  EXPECT_EQ(KEM_KEY_init(key.get(), nullptr), 0);

  for (const std::size_t failing : {1u, 2u}) {
    qiz::lc::mem::fail_nth_allocation(failing);
    EXPECT_EQ(KEM_KEY_init(key.get(), kem), 0) << failing;
    qiz::lc::mem::fail_nth_allocation(0);
    EXPECT_EQ(contents(key.get()), Contents{}) << failing;
  }
  ERR_clear_error();
}

// A raw setter whose copy cannot be allocated keeps the old buffer.
TEST(QizLcKemKey, RawSettersReplaceOnlyWithACopy) {
  KemKey key = bound_key();
  const Bytes ek(1184, 0x51);
  const Bytes dk(2400, 0x52);
  ASSERT_EQ(KEM_KEY_set_raw_public_key(key.get(), ek.data()), 1);
  ASSERT_EQ(KEM_KEY_set_raw_secret_key(key.get(), dk.data()), 1);
  const Contents before = contents(key.get());
  EXPECT_EQ(before, (Contents{mlkem768(), ek, dk, {}}));

  const Bytes other_ek(1184, 0x61);
  const Bytes other_dk(2400, 0x62);
  qiz::lc::mem::fail_nth_allocation(1);
  EXPECT_EQ(KEM_KEY_set_raw_public_key(key.get(), other_ek.data()), 0);
  qiz::lc::mem::fail_nth_allocation(1);
  EXPECT_EQ(KEM_KEY_set_raw_secret_key(key.get(), other_dk.data()), 0);
  qiz::lc::mem::fail_nth_allocation(0);
  ERR_clear_error();
  EXPECT_EQ(contents(key.get()), before);
}

}  // namespace
