/*
 * Checks DH objects mostly on groups small enough to work out by hand, such as p = 23, and on
 * 2^521 - 1 where word widths or threads matter. The helpers build an object that owns its numbers
 * and write private keys straight into the struct, so that expected secrets and public values are
 * known. Refusals are judged by the result together with the queued errors, whose order matters.
 * Where randomness is involved, a scripted source fixes the draws and counts the calls.
 */
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/dh.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_testing.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/scripted_random.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;
using kelvo::crypto::testing::ScopedScriptedRandom;
using qiz_lc_ff_testing::BnPtr;
using qiz_lc_ff_testing::DhPtr;
using qiz_lc_ff_testing::Errors;
using qiz_lc_ff_testing::power_of_two_plus;
using qiz_lc_ff_testing::take_errors;
using qiz_lc_ff_testing::take_last_error;
using qiz_lc_ff_testing::word_bn;

const std::pair<int, int> kInvalidPubkey{ERR_LIB_DH, DH_R_INVALID_PUBKEY};

// Each release hands its number over to the object. Without q a null goes in, which DH_set0_pqg
// takes as leaving q unset.
DhPtr make_dh(BnPtr p, BnPtr g, BnPtr q = nullptr) {
  DhPtr dh(DH_new());
  EXPECT_TRUE(DH_set0_pqg(dh.get(), p.release(), q.release(), g.release()));
  return dh;
}

// p = 23 = 2q + 1 with q = 11; g = 2 generates the 11 quadratic residues.
DhPtr small_group(bool with_q) {
  return make_dh(word_bn(23), word_bn(2), with_q ? word_bn(11) : nullptr);
}

// Bypasses key generation to plant a known exponent. The public value is not touched, so it is out
// of step until DH_generate_key runs.
void set_private_key(DH* dh, BN_ULONG x) {
  BN_clear_free(dh->priv_key);
  dh->priv_key = word_bn(x).release();
}

BnPtr negative(BnPtr bn) {
  BN_set_negative(bn.get(), 1);
  return bn;
}

// The numbers are made by functions because make_dh takes ownership of them, so the table can stay
// constant and hold no BIGNUM.
struct ParamsCase {
  const char* name;
  BnPtr (*p)();
  BnPtr (*g)();
  bool sound;
};

// The first two rows straddle the size limit: 2^9999 + 1 has exactly 10000 bits and 2^10000 + 1
// has one more. The g rows probe both ends of 0 < g < p. No row sets q.
const ParamsCase kParamsCases[] = {
    {"10000-bit odd p", [] { return power_of_two_plus(9999, 1); }, [] { return word_bn(2); }, true},
    {"10001-bit p", [] { return power_of_two_plus(10000, 1); }, [] { return word_bn(2); }, false},
    {"even p", [] { return word_bn(24); }, [] { return word_bn(2); }, false},
    {"g = 0", [] { return word_bn(23); }, [] { return word_bn(0); }, false},
    {"g = p", [] { return word_bn(23); }, [] { return word_bn(23); }, false},
    {"negative g", [] { return word_bn(23); }, [] { return negative(word_bn(2)); }, false},
    {"negative p", [] { return negative(word_bn(23)); }, [] { return word_bn(2); }, false},
};

TEST(QizLcDh, ParameterCheckRefusesWhatNoOperationCanUse) {
  for (const ParamsCase& c : kParamsCases) {
    SCOPED_TRACE(c.name);
    DhPtr dh = make_dh(c.p(), c.g());
    EXPECT_EQ(dh_check_params_fast(dh.get()), c.sound ? 1 : 0);
    EXPECT_EQ(take_errors(), (c.sound ? Errors{} : Errors{{ERR_LIB_DH, DH_R_INVALID_PARAMETERS}}));
  }
}

TEST(QizLcDh, SetPqgNeedsPAndG) {
  DhPtr dh(DH_new());
  BnPtr q = word_bn(11);
  // Passes q without releasing it: the refused call must not take ownership, and the same number
  // is handed over for real further down.
  EXPECT_FALSE(DH_set0_pqg(dh.get(), nullptr, q.get(), nullptr));
  EXPECT_EQ(DH_get0_q(dh.get()), nullptr);
  EXPECT_TRUE(DH_set0_pqg(dh.get(), word_bn(23).release(), nullptr, word_bn(2).release()));
  // Null p and g are accepted now because both are already set; only q changes.
  EXPECT_TRUE(DH_set0_pqg(dh.get(), nullptr, q.release(), nullptr));
  EXPECT_TRUE(BN_is_word(DH_get0_q(dh.get()), 11));
  // 23 is 10111 in binary, so five bits and one byte.
  EXPECT_EQ(DH_num_bits(dh.get()), 5u);
  EXPECT_EQ(DH_size(dh.get()), 1);
}

// A flags value of 0 marks a peer that must be accepted and yield a secret.
struct PeerCase {
  BN_ULONG peer;
  bool with_q;
  int flags;
};

// x = 3 keeps every secret of an accepted peer away from 1 and p - 1.
TEST(QizLcDh, PeerValuesOutsideTheGroupAreRefusedBeforeTheSecret) {
  // The accepted range is 2 to 21, since 22 is p - 1. With q = 11 the check also raises the peer
  // to 11: 4^11 mod 23 is 1, but 5^11 is 22, hence the invalid flag. The value 23 is not reduced,
  // so that step is skipped and only the size flag is set. With x = 3 the accepted peers give 5^3
  // = 10 and 4^3 = 18.
  const PeerCase cases[] = {
      {0, false, DH_CHECK_PUBKEY_TOO_SMALL},
      {1, false, DH_CHECK_PUBKEY_TOO_SMALL},
      {22, false, DH_CHECK_PUBKEY_TOO_LARGE},
      {23, false, DH_CHECK_PUBKEY_TOO_LARGE},
      {23, true, DH_CHECK_PUBKEY_TOO_LARGE},
      // 5 is not a square mod 23, so outside the order-11 subgroup.
      {5, true, DH_CHECK_PUBKEY_INVALID},
      {5, false, 0},
      {4, true, 0},
  };
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "peer " << c.peer << (c.with_q ? " with q" : ""));
    DhPtr dh = small_group(c.with_q);
    set_private_key(dh.get(), 3);
    BnPtr peer = word_bn(c.peer);
    // Starts at a value no case expects, so the comparison also shows that the check writes flags
    // when it finds nothing.
    int flags = -1;
    // Success here means the check ran; the verdict on the peer is in flags.
    ASSERT_TRUE(DH_check_pub_key(dh.get(), peer.get(), &flags));
    EXPECT_EQ(flags, c.flags);
    uint8_t out[1];
    const int written = DH_compute_key_padded(out, peer.get(), dh.get());
    if (c.flags == 0) {
      EXPECT_EQ(written, 1);
      EXPECT_EQ(take_errors(), Errors{});
    } else {
      EXPECT_EQ(written, -1);
      EXPECT_EQ(take_errors(), Errors{kInvalidPubkey});
    }
  }
}

TEST(QizLcDh, DegenerateSecretIsRefused) {
  // 5 lies outside the subgroup; without q to say so, 5^11 = p - 1 and
  // 5^22 = 1 are caught on the secret itself.
  for (BN_ULONG x : {11, 22}) {
    // Without q the check knows only the range, and 5 lies within 2 to 21, so the refusal has to
    // come from the computed secret.
    DhPtr dh = small_group(false);
    set_private_key(dh.get(), x);
    BnPtr peer = word_bn(5);
    uint8_t out[1];
    EXPECT_EQ(DH_compute_key(out, peer.get(), dh.get()), -1);
    EXPECT_EQ(take_errors(), Errors{kInvalidPubkey});
  }
}

TEST(QizLcDh, ComputeWithoutPrivateKeyFails) {
  DhPtr dh = small_group(true);
  BnPtr peer = word_bn(4);
  uint8_t out[1];
  // The peer value 4 is valid for this group, so the missing private key is the only ground for
  // refusal.
  EXPECT_EQ(DH_compute_key(out, peer.get(), dh.get()), -1);
  EXPECT_EQ(take_errors(), (Errors{{ERR_LIB_DH, DH_R_NO_PRIVATE_VALUE}}));
}

// p = 65537 takes three bytes and nearly every secret only two.
TEST(QizLcDh, UnpaddedSecretDropsLeadingZeroBytes) {
  DhPtr dh = make_dh(word_bn(65537), word_bn(3));
  set_private_key(dh.get(), 1000);
  BnPtr peer = word_bn(3);
  // 3^1000 mod 65537, by square and multiply.
  std::uint64_t expected = 1;
  // Multiplies by 3 a thousand times. Each product stays below 3 * 65537, far within 64 bits.
  for (int i = 0; i < 1000; ++i) {
    expected = expected * 3 % 65537;
  }
  // Only the value 65536 would need the third byte, so this guarantees a leading zero byte for the
  // two forms to differ on.
  ASSERT_LT(expected, 65536u);
  uint8_t padded[3], unpadded[3];
  ASSERT_EQ(DH_compute_key_padded(padded, peer.get(), dh.get()), 3);
  EXPECT_EQ(Bytes(padded, padded + 3), (Bytes{0, uint8_t(expected >> 8), uint8_t(expected)}));
  ASSERT_EQ(DH_compute_key(unpadded, peer.get(), dh.get()), 2);
  EXPECT_EQ(Bytes(unpadded, unpadded + 2), Bytes(padded + 1, padded + 3));
}

TEST(QizLcDh, KeyGenerationDrawsBelowQAndKeepsAGivenKey) {
  DhPtr dh = small_group(true);
  {
    // A draw of 11 or more is refused; 7 is kept.
    ScopedScriptedRandom random(hex("0b00000000000000" "0700000000000000"));
    // The script is read as little-endian words. The first draw is 11, which is not below q, so a
    // second one is made and gives 7; hence two calls.
    ASSERT_TRUE(DH_generate_key(dh.get()));
    EXPECT_EQ(random.calls(), 2u);
  }
  EXPECT_TRUE(BN_is_word(dh->priv_key, 7));
  EXPECT_TRUE(BN_is_word(DH_get0_pub_key(dh.get()), 13));  // 2^7 mod 23
  // An existing private key only has its public value recomputed.
  set_private_key(dh.get(), 3);
  // The key 3 is already set, so nothing is drawn and the public value becomes 2^3 = 8.
  ASSERT_TRUE(DH_generate_key(dh.get()));
  EXPECT_TRUE(BN_is_word(DH_get0_pub_key(dh.get()), 8));
}

TEST(QizLcDh, KeyGenerationRefusesUnsoundParameters) {
  DhPtr dh = make_dh(word_bn(24), word_bn(2));
  EXPECT_FALSE(DH_generate_key(dh.get()));
  EXPECT_EQ(take_errors(), (Errors{{ERR_LIB_DH, DH_R_INVALID_PARAMETERS}}));
  // The parameters are refused before any key number is allocated, so the object stays without a
  // public value.
  EXPECT_EQ(DH_get0_pub_key(dh.get()), nullptr);
}

// Returns an empty vector on failure, which callers must tell apart from an encoding. CBB_finish
// hands over a buffer that is copied and then freed here.
Bytes marshal(const DH* dh) {
  CBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  EXPECT_TRUE(CBB_init(&cbb, 0));
  if (!DH_marshal_parameters(&cbb, dh) || !CBB_finish(&cbb, &der, &len)) {
    CBB_cleanup(&cbb);
    return {};
  }
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

DhPtr parse(const Bytes& der) {
  CBS cbs;
  CBS_init(&cbs, der.data(), der.size());
  DhPtr dh(DH_parse_parameters(&cbs));
  // A successful parse must use up the whole input; a refused one may stop anywhere.
  EXPECT_TRUE(dh == nullptr || CBS_len(&cbs) == 0);
  return dh;
}

struct DerCase {
  const char* name;
  const char* der;
  std::pair<int, int> last_error;
};

TEST(QizLcDh, MalformedParametersAreRefused) {
  const std::pair<int, int> decode{ERR_LIB_DH, DH_R_DECODE_ERROR};
  // In these encodings 30 opens the sequence and 02 an integer, so 020117 is 23 and 0201fe is -2.
  // The first row's optional length is 01 followed by four zero bytes, 2^32, one more than
  // priv_length can hold.
  const DerCase cases[] = {
      {"privateValueLength 2^32", "300d" "020117" "020102" "02050100000000", decode},
      {"extra element", "300c" "020117" "020102" "020101" "020101", decode},
      {"even p", "3006" "020118" "020102", decode},
      {"g = 0", "3006" "020117" "020100", decode},
      {"g = p", "3006" "020117" "020117", decode},
      {"negative g", "3006" "020117" "0201fe", decode},
      {"no g", "3003" "020117", decode},
  };
  for (const DerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(hex(c.der)), nullptr);
    // Only the last error is compared, because a failed parameter check may queue its own error
    // before the decoding one.
    EXPECT_EQ(take_last_error(), c.last_error);
  }
}

TEST(QizLcDh, OversizedPrimeFailsTheCheckThenTheDecoding) {
  DhPtr big = make_dh(power_of_two_plus(10000, 1), word_bn(2));
  // Encoding does not apply the size limit, so a 10001-bit p can be written out and then refused
  // on the way back in.
  const Bytes der = marshal(big.get());
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(parse(der), nullptr);
  EXPECT_EQ(take_errors(), (Errors{{ERR_LIB_DH, DH_R_INVALID_PARAMETERS}, {ERR_LIB_DH, DH_R_DECODE_ERROR}}));
}

// 2^521 - 1 is prime: a modulus wide enough for a 256-bit exponent bound.
TEST(QizLcDh, PrivateValueLengthBoundsKeysDrawnWithoutQ) {
  DhPtr mersenne = make_dh(power_of_two_plus(521, 0), word_bn(3));
  // Changes p in place, turning 2^521 into 2^521 - 1. That is sound only because no Montgomery
  // context has been cached for the old value yet.
  BN_sub_word(mersenne->p, 1);
  mersenne->priv_length = 256;
  const Bytes der = marshal(mersenne.get());
  // The last element is a two-byte integer, 0100 in hex, which is 256.
  ASSERT_EQ(Bytes(der.end() - 4, der.end()), hex("02020100"));
  DhPtr dh = parse(der);
  ASSERT_NE(dh, nullptr);
  EXPECT_EQ(dh->priv_length, 256u);
  EXPECT_EQ(marshal(dh.get()), der);
  // The bound 2^256 is five words with a top word of one bit: a draw with
  // that bit set is refused.
  Bytes script(40, 0xff);
  // Each draw reads 40 bytes, five words of 8. The first, all ones, keeps the top bit and so is
  // not below 2^256. The second has 32 bytes of ab under a zero top word and is accepted.
  Bytes second(32, 0xab);
  second.resize(40, 0);
  script.insert(script.end(), second.begin(), second.end());
  {
    ScopedScriptedRandom random(script);
    ASSERT_TRUE(DH_generate_key(dh.get()));
    EXPECT_EQ(random.calls(), 2u);
  }
  // All 32 bytes are equal, so the expected number reads the same in either byte order.
  std::string ab;
  for (int i = 0; i < 32; ++i) {
    ab += "ab";
  }
  EXPECT_EQ(BN_cmp(dh->priv_key, qiz_lc_ff_testing::hex_bn(ab).get()), 0);
}

TEST(QizLcDh, MarshalWithoutNumbersFails) {
  DhPtr dh(DH_new());
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  EXPECT_FALSE(DH_marshal_parameters(&cbb, dh.get()));
  // The builder was never finished, so its buffer has to be released here.
  CBB_cleanup(&cbb);
  EXPECT_EQ(take_errors(), (Errors{{ERR_LIB_DH, ERR_R_PASSED_NULL_PARAMETER}, {ERR_LIB_DH, DH_R_ENCODE_ERROR}}));
}

// Collects the events of one generation run; stop_at_3 makes log_progress ask for a stop at event
// 3.
struct ProgressLog {
  std::vector<int> events;
  bool stop_at_3 = false;
};

int log_progress(int event, int, BN_GENCB* cb) {
  auto* log = static_cast<ProgressLog*>(BN_GENCB_get_arg(cb));
  log->events.push_back(event);
  // Returning 0 tells the generator to give up; any other result lets it go on.
  return !(log->stop_at_3 && event == 3);
}

// The residue is what p must leave modulo the modulus, so that the generator is not a square mod
// p. For 2, p = 11 leaves 11 mod 24; for 5, p = 23 leaves 3 mod 10, and 5^11 is 22 there, not 1.
struct GeneratorCase {
  int generator;
  BN_ULONG modulus;
  BN_ULONG residue;
  bool old_q;  // the object held a q before
};

TEST(QizLcDh, GeneratedParametersAreSafePrimesOfTheGeneratorsClass) {
  for (const GeneratorCase& c : {GeneratorCase{2, 24, 11, false}, GeneratorCase{5, 10, 3, true}}) {
    SCOPED_TRACE(c.generator);
    // A key on another group first caches a Montgomery context for its p.
    DhPtr dh = small_group(c.old_q);
    ASSERT_TRUE(DH_generate_key(dh.get()));
    ProgressLog log;
    BN_GENCB* cb = BN_GENCB_new();
    BN_GENCB_set(cb, log_progress, &log);
    ASSERT_TRUE(DH_generate_parameters_ex(dh.get(), 256, c.generator, cb));
    BN_GENCB_free(cb);
    const BIGNUM* p = DH_get0_p(dh.get());
    EXPECT_EQ(BN_num_bits(p), 256u);
    EXPECT_TRUE(BN_is_word(DH_get0_g(dh.get()), static_cast<BN_ULONG>(c.generator)));
    // In the second case the object held q = 11. Left in place, it would bound the new keys and
    // reject peers by the old subgroup.
    EXPECT_EQ(DH_get0_q(dh.get()), nullptr);
    BnPtr residue(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    ASSERT_TRUE(BN_nnmod(residue.get(), p, word_bn(c.modulus).get(), ctx));
    BN_CTX_free(ctx);
    EXPECT_TRUE(BN_is_word(residue.get(), c.residue));
    BnPtr half(BN_new());
    // For an odd p the shift gives (p - 1) / 2, and p is a safe prime when this half is prime as
    // well.
    ASSERT_TRUE(BN_rshift1(half.get(), p));
    EXPECT_EQ(BN_is_prime_fasttest_ex(p, 0, nullptr, 0, nullptr), 1);
    EXPECT_EQ(BN_is_prime_fasttest_ex(half.get(), 0, nullptr, 0, nullptr), 1);
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.back(), 3);
    // Keys now use the new p.
    set_private_key(dh.get(), 65537);
    ASSERT_TRUE(DH_generate_key(dh.get()));
    BnPtr expected(BN_new());
    ctx = BN_CTX_new();
    // The null argument makes this call work without the object's cached context, so a context
    // left over from p = 23 would show up as a different public value.
    ASSERT_TRUE(BN_mod_exp_mont(expected.get(), DH_get0_g(dh.get()), dh->priv_key, p, ctx, nullptr));
    BN_CTX_free(ctx);
    EXPECT_EQ(BN_cmp(DH_get0_pub_key(dh.get()), expected.get()), 0);
  }
}

TEST(QizLcDh, ProgressCallbackCanStopParameterGeneration) {
  DhPtr dh(DH_new());
  ProgressLog log{.events = {}, .stop_at_3 = true};
  BN_GENCB* cb = BN_GENCB_new();
  BN_GENCB_set(cb, log_progress, &log);
  // The log must end with event 3, so the run gets as far as that event and fails only because the
  // callback refuses to continue.
  EXPECT_FALSE(DH_generate_parameters_ex(dh.get(), 64, DH_GENERATOR_2, cb));
  BN_GENCB_free(cb);
  EXPECT_EQ(log.events.back(), 3);
  EXPECT_EQ(take_last_error(), std::make_pair(int(ERR_LIB_DH), int(ERR_LIB_BN)));
}

struct GenerationErrorCase {
  int bits;
  int generator;
  Errors errors;
};

TEST(QizLcDh, ParameterGenerationRefusesBadArguments) {
  const GenerationErrorCase cases[] = {
      {0, 2, {{ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE}}},
      {10001, 2, {{ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE}}},
      {256, 1, {{ERR_LIB_DH, DH_R_BAD_GENERATOR}, {ERR_LIB_DH, ERR_LIB_BN}}},
  };
  for (const GenerationErrorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, generator " << c.generator);
    DhPtr dh(DH_new());
    // An empty script with zero calls expected shows that bad arguments are refused before any
    // randomness is drawn.
    ScopedScriptedRandom random({});
    EXPECT_FALSE(DH_generate_parameters_ex(dh.get(), c.bits, c.generator, nullptr));
    EXPECT_EQ(take_errors(), c.errors);
    EXPECT_EQ(random.calls(), 0u);
  }
}

// Each thread's first use may race to build the shared object's Montgomery
// context; one is kept and none leaks.
TEST(QizLcDh, ThreadsShareOneObject) {
  // The modulus is brought to its final value before any thread starts, so the threads race only
  // for the cached context.
  DhPtr dh = make_dh(power_of_two_plus(521, 0), word_bn(3));
  BN_sub_word(dh->p, 1);
  set_private_key(dh.get(), 0x1234567);
  BnPtr peer = word_bn(0xabcdef);
  constexpr int kThreads = 8;
  std::vector<Bytes> secrets(kThreads, Bytes(static_cast<std::size_t>(DH_size(dh.get()))));
  std::vector<const BN_MONT_CTX*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes only its own slots, and the vectors already have their full size, so nothing moves.
    threads.emplace_back([&, i] {
      EXPECT_EQ(DH_compute_key_padded(secrets[i].data(), peer.get(), dh.get()), DH_size(dh.get()));
      seen[i] = dh->method_mont_p;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(secrets[i], secrets[0]);
    // Equal pointers show that every thread ended up with the same context, whichever one built
    // it.
    EXPECT_EQ(seen[i], dh->method_mont_p);
  }
  EXPECT_NE(dh->method_mont_p, nullptr);
}

}  // namespace
