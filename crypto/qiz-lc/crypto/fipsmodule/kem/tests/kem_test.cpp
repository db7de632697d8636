// The ML-KEM records and their slots: the published constants, the output
// checks of every slot, round trips through the slots, and the one-time
// filling of the records under racing threads.
#include "crypto/qiz-lc/crypto/fipsmodule/kem/kem.hpp"

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/nid.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kGuard = 0xA5;

struct Expected {
  int nid;
  std::uint8_t oid_last;
  std::string comment;
  std::size_t ek;
  std::size_t dk;
  std::size_t ciphertext;
};

std::ostream& operator<<(std::ostream& out, const Expected& e) { return out << e.comment; }

class QizLcKemRecords : public ::testing::TestWithParam<Expected> {};

TEST_P(QizLcKemRecords, HoldTheSetsConstants) {
  const Expected& e = GetParam();
  const KEM* kem = KEM_find_kem_by_nid(e.nid);
  ASSERT_NE(kem, nullptr);
  EXPECT_EQ(kem->nid, e.nid);
  const Bytes oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, e.oid_last};
  ASSERT_EQ(kem->oid_len, 9);
  EXPECT_EQ(Bytes(kem->oid, kem->oid + kem->oid_len), oid);
  EXPECT_EQ(std::string(kem->comment), e.comment);
  EXPECT_EQ(kem->public_key_len, e.ek);
  EXPECT_EQ(kem->secret_key_len, e.dk);
  EXPECT_EQ(kem->ciphertext_len, e.ciphertext);
  EXPECT_EQ(kem->shared_secret_len, 32u);
  EXPECT_EQ(kem->keygen_seed_len, 64u);
  EXPECT_EQ(kem->encaps_seed_len, 32u);
  EXPECT_EQ(KEM_find_kem_by_nid(e.nid), kem);
}

// Key generation, encapsulation and decapsulation through the slots.
TEST_P(QizLcKemRecords, SlotsRoundTrip) {
  const KEM* kem = KEM_find_kem_by_nid(GetParam().nid);
  ASSERT_NE(kem, nullptr);
  ASSERT_NE(kem->method, nullptr);
  const Bytes seed(64, 0x42);
  Bytes ek(kem->public_key_len + 5);
  Bytes dk(kem->secret_key_len + 5);
  std::size_t ek_len = ek.size();
  std::size_t dk_len = dk.size();
  ASSERT_EQ(kem->method->generate_from_seed(ek.data(), &ek_len, dk.data(), &dk_len, seed.data()), 1);
  EXPECT_EQ(ek_len, kem->public_key_len);
  EXPECT_EQ(dk_len, kem->secret_key_len);
  Bytes ciphertext(kem->ciphertext_len);
  Bytes sent(32);
  std::size_t ciphertext_len = ciphertext.size();
  std::size_t sent_len = sent.size();
  ASSERT_EQ(kem->method->encapsulate(ciphertext.data(), &ciphertext_len, sent.data(), &sent_len, ek.data()), 1);
  Bytes received(32);
  std::size_t received_len = received.size();
  ASSERT_EQ(kem->method->decapsulate(received.data(), &received_len, ciphertext.data(), dk.data()), 1);
  EXPECT_EQ(received, sent);

  const Bytes m(32, 0x17);
  Bytes again(32);
  std::size_t again_len = again.size();
  ASSERT_EQ(kem->method->encapsulate_with_seed(ciphertext.data(), &ciphertext_len, sent.data(), &sent_len, ek.data(),
                                               m.data()),
            1);
  ASSERT_EQ(kem->method->decapsulate(again.data(), &again_len, ciphertext.data(), dk.data()), 1);
  EXPECT_EQ(again, sent);

  // A first field of 3329 fails the modulus check: 0, nothing written.
  Bytes bad_ek(ek.begin(), ek.begin() + static_cast<std::ptrdiff_t>(kem->public_key_len));
  bad_ek[0] = 3329 & 0xFF;
  bad_ek[1] = static_cast<std::uint8_t>((bad_ek[1] & 0xF0) | 3329 >> 8);
  Bytes untouched(kem->ciphertext_len, kGuard);
  Bytes secret(32, kGuard);
  ciphertext_len = untouched.size();
  sent_len = secret.size();
  EXPECT_EQ(kem->method->encapsulate_with_seed(untouched.data(), &ciphertext_len, secret.data(), &sent_len,
                                               bad_ek.data(), m.data()),
            0);
  EXPECT_EQ(untouched, Bytes(kem->ciphertext_len, kGuard));
  EXPECT_EQ(secret, Bytes(32, kGuard));
}

INSTANTIATE_TEST_SUITE_P(, QizLcKemRecords,
                         ::testing::Values(Expected{NID_MLKEM512, 1, "MLKEM512 ", 800, 1632, 768},
                                           Expected{NID_MLKEM768, 2, "MLKEM768 ", 1184, 2400, 1088},
                                           Expected{NID_MLKEM1024, 3, "MLKEM1024 ", 1568, 3168, 1568}),
                         [](const auto& info) { return std::to_string(info.param.nid); });

TEST(QizLcKemLookup, OtherNumbersHaveNoRecord) {
  for (const int nid : {0, -1, 987, 991, NID_sha3_256}) {
    EXPECT_EQ(KEM_find_kem_by_nid(nid), nullptr) << nid;
  }
}

// Each thread sees the same, completely filled record.
TEST(QizLcKemLookup, RecordsAreBuiltOnceUnderRacingThreads) {
  for (const int nid : {NID_MLKEM512, NID_MLKEM768, NID_MLKEM1024}) {
    std::vector<const KEM*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i, nid] { seen[i] = KEM_find_kem_by_nid(nid); });
    }
    for (auto& t : threads) {
      t.join();
    }
    for (const KEM* kem : seen) {
      ASSERT_EQ(kem, seen[0]);
      ASSERT_NE(kem->method, nullptr);
      EXPECT_NE(kem->method->decapsulate, nullptr);
      EXPECT_EQ(kem->nid, nid);
    }
  }
}

// Capacities below what a slot writes give 0 with the lengths and buffers
// untouched; larger ones are cut to the exact lengths.
struct CapacityCase {
  const char* name;
  std::size_t ciphertext_capacity;
  std::size_t secret_capacity;
  bool null_ciphertext;
  bool null_secret;
  int result;
};

TEST(QizLcKemSlots, Mlkem512OutputChecks) {
  const KEM* kem = KEM_find_kem_by_nid(NID_MLKEM512);
  ASSERT_NE(kem, nullptr);
  const Bytes seed(64, 0x01);
  Bytes ek(800);
  Bytes dk(1632);
  std::size_t ek_len = ek.size();
  std::size_t dk_len = dk.size();
  ASSERT_EQ(kem->method->generate_from_seed(ek.data(), &ek_len, dk.data(), &dk_len, seed.data()), 1);
  const Bytes m(32, 0x02);

  const CapacityCase cases[] = {
      {"ciphertext 767", 767, 32, false, false, 0}, {"ciphertext 2000", 2000, 32, false, false, 1},
      {"secret 31", 768, 31, false, false, 0},      {"secret 64", 768, 64, false, false, 1},
      {"null ciphertext", 768, 32, true, false, 0}, {"null secret", 768, 32, false, true, 0},
  };
  for (const CapacityCase& c : cases) {
    for (const bool with_seed : {false, true}) {
      Bytes ciphertext(c.ciphertext_capacity, kGuard);
      Bytes secret(c.secret_capacity, kGuard);
      std::size_t ciphertext_len = c.ciphertext_capacity;
      std::size_t secret_len = c.secret_capacity;
      std::uint8_t* const ciphertext_out = c.null_ciphertext ? nullptr : ciphertext.data();
      std::uint8_t* const secret_out = c.null_secret ? nullptr : secret.data();
      const int result =
          with_seed ? kem->method->encapsulate_with_seed(ciphertext_out, &ciphertext_len, secret_out, &secret_len,
                                                         ek.data(), m.data())
                    : kem->method->encapsulate(ciphertext_out, &ciphertext_len, secret_out, &secret_len, ek.data());
      EXPECT_EQ(result, c.result) << c.name;
      if (c.result == 1) {
        EXPECT_EQ(ciphertext_len, 768u) << c.name;
        EXPECT_EQ(secret_len, 32u) << c.name;
      } else {
        EXPECT_EQ(ciphertext_len, c.ciphertext_capacity) << c.name;
        EXPECT_EQ(secret_len, c.secret_capacity) << c.name;
        EXPECT_EQ(ciphertext, Bytes(c.ciphertext_capacity, kGuard)) << c.name;
        EXPECT_EQ(secret, Bytes(c.secret_capacity, kGuard)) << c.name;
      }
    }
  }

  Bytes ciphertext(768);
  Bytes sent(32);
  std::size_t ciphertext_len = ciphertext.size();
  std::size_t sent_len = sent.size();
  ASSERT_EQ(kem->method->encapsulate(ciphertext.data(), &ciphertext_len, sent.data(), &sent_len, ek.data()), 1);
  for (const std::size_t capacity : {std::size_t{31}, std::size_t{64}}) {
    Bytes secret(capacity, kGuard);
    std::size_t secret_len = capacity;
    const int result = kem->method->decapsulate(secret.data(), &secret_len, ciphertext.data(), dk.data());
    EXPECT_EQ(result, capacity >= 32 ? 1 : 0) << capacity;
    EXPECT_EQ(secret_len, capacity >= 32 ? 32u : capacity) << capacity;
  }
  std::size_t secret_len = 32;
  EXPECT_EQ(kem->method->decapsulate(nullptr, &secret_len, ciphertext.data(), dk.data()), 0);

  for (const auto& [ek_capacity, dk_capacity] : {std::pair<std::size_t, std::size_t>{799, 1632}, {800, 1631}}) {
    Bytes short_ek(ek_capacity, kGuard);
    Bytes short_dk(dk_capacity, kGuard);
    std::size_t short_ek_len = ek_capacity;
    std::size_t short_dk_len = dk_capacity;
    EXPECT_EQ(
        kem->method->generate_from_seed(short_ek.data(), &short_ek_len, short_dk.data(), &short_dk_len, seed.data()),
        0);
    EXPECT_EQ(short_ek_len, ek_capacity);
    EXPECT_EQ(short_dk, Bytes(dk_capacity, kGuard));
  }
}

}  // namespace
