// HMAC context states and the errors of HMAC and HKDF, as one table with the
// packed codes each case leaves on the queue.
#include <functional>

#include <gtest/gtest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/hkdf.h>
#include <qiz-lc/hmac.h>

#include "crypto/qiz-lc/crypto/fipsmodule/hmac/tests/hmac_testing.hpp"

namespace qiz::lc::hmac_testing {
namespace {

// Puts HMAC contexts and HKDF calls into chosen states and checks what each call returns, leaves
// behind and reports. Each table row holds a function that builds its own context, makes the call
// and returns an Outcome, and the single test compares that with the row. Rows share no context,
// so their order does not matter. They do share the error queue, which is cleared before each one.
// Keyed and expand take over the setup that several rows need.
const Bytes kKey = {'k', 'e', 'y'};
const Bytes kMessage = {'m', 'e', 's', 's', 'a', 'g', 'e'};

// A context keyed with kKey for SHA-256, cleaned up on every path.
struct Keyed {
  HMAC_CTX ctx;
  Keyed() {
    HMAC_CTX_init(&ctx);
    EXPECT_EQ(HMAC_Init_ex(&ctx, kKey.data(), kKey.size(), EVP_sha256(), nullptr), 1);
  }
  ~Keyed() { HMAC_CTX_cleanup(&ctx); }
  Keyed(const Keyed&) = delete;
  Keyed& operator=(const Keyed&) = delete;

  int update(const Bytes& data) { return HMAC_Update(&ctx, data.data(), data.size()); }
  Bytes final() {
    // Fits the SHA-256 tag only. A row that changes the digest has to call HMAC_Final with a
    // buffer of its own.
    Bytes out(32);
    EXPECT_EQ(HMAC_Final(&ctx, out.data(), nullptr), 1);
    return out;
  }
};

// Looks at the raw bytes of the object, padding included, so it tests that the whole of it was
// wiped and not just its named fields.
bool all_zero(const void* p, std::size_t len) {
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  return std::all_of(bytes, bytes + len, [](std::uint8_t b) { return b == 0; });
}

// The call's return value, and whether what it left behind is right.
struct Outcome {
  int result;
  // True by default, so a row that checks only the return value can leave it out.
  bool holds = true;
};

struct Row {
  const char* name;
  std::function<Outcome()> run;
  int result;
  std::uint32_t error;  // the only record on the queue afterwards, or 0
};

std::uint32_t pack(int library, int reason) { return ERR_PACK(library, reason); }

// The buffer has one byte more than is asked for and is filled with 0x5a, so a write past the end
// shows in out[len]. Success must change something unless len is 0, and a refusal must change
// nothing: for 8161 bytes, all 8162 still have to read 0x5a.
Outcome expand(std::size_t len, const EVP_MD* md = EVP_sha256()) {
  Bytes out(len + 1, 0x5a);
  const int result = HKDF_expand(out.data(), len, md, kKey.data(), kKey.size(), nullptr, 0);
  // Nothing past len is ever written; refusals write nothing at all.
  const bool untouched = std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x5a; });
  const bool tail_kept = out[len] == 0x5a;
  return {result, tail_kept && (result == 1 ? len == 0 || !untouched : untouched)};
}

// An error of 0 means that the queue must stay empty. Several refusals are of that kind: the
// return value alone reports a context that is not keyed, a missing digest on the first init, or a
// digest outside the table.
const Row kRows[] = {
    {"init without key after final repeats the MAC",
     [] {
       Keyed k;
       k.update(kMessage);
       const Bytes first = k.final();
       // The context is finished here, so this call only makes it ready again. The key is still
       // held in its precomputed states.
       const int result = HMAC_Init_ex(&k.ctx, nullptr, 0, nullptr, nullptr);
       k.update(kMessage);
       return Outcome{result, k.final() == first && first == hmac(EVP_sha256(), kKey, kMessage)};
     },
     1, 0},
    {"init without key after update discards the data",
     [] {
       Keyed k;
       k.update({'x'});
       // Naming the digest already in use counts as no change, so the key is kept and the x is
       // dropped by going back to the inner state.
       const int result = HMAC_Init_ex(&k.ctx, nullptr, 0, EVP_sha256(), nullptr);
       k.update(kMessage);
       return Outcome{result, k.final() == hmac(EVP_sha256(), kKey, kMessage)};
     },
     1, 0},
    {"new digest without key means the empty key",
     [] {
       Keyed k;
       // The length of 5 beside a null key must be ignored, or five bytes would be read through
       // null.
       const int result = HMAC_Init_ex(&k.ctx, nullptr, 5, EVP_sha1(), nullptr);
       k.update(kMessage);
       Bytes out(20);
       HMAC_Final(&k.ctx, out.data(), nullptr);
       return Outcome{result, out == hmac(EVP_sha1(), {}, kMessage)};
     },
     1, 0},
    {"update on a zeroed context",
     [] {
       HMAC_CTX ctx;
       HMAC_CTX_init(&ctx);
       return Outcome{HMAC_Update(&ctx, kMessage.data(), kMessage.size())};
     },
     0, 0},
    {"update after final",
     [] {
       Keyed k;
       k.final();
       // The key is still in the context, but a finished one takes no data until it is initialised
       // again.
       return Outcome{k.update(kMessage)};
     },
     0, 0},
    {"final without out leaves the context running",
     [] {
       Keyed k;
       k.update(kMessage);
       const int result = HMAC_Final(&k.ctx, nullptr, nullptr);
       // The correct tag from this second call shows that the refused one had not yet finished the
       // inner hash.
       return Outcome{result, k.final() == hmac(EVP_sha256(), kKey, kMessage)};
     },
     0, 0},
    {"final on a zeroed context",
     [] {
       HMAC_CTX ctx;
       HMAC_CTX_init(&ctx);
       std::uint8_t out[64];
       unsigned out_len = 99;
       // The refusal comes before out_len is written, so 99 survives. Only a failure inside the
       // hash sets it to 0.
       return Outcome{HMAC_Final(&ctx, out, &out_len), out_len == 99};
     },
     0, 0},
    {"first init without digest",
     [] {
       HMAC_CTX ctx;
       HMAC_CTX_init(&ctx);
       return Outcome{HMAC_Init_ex(&ctx, kKey.data(), kKey.size(), nullptr, nullptr)};
     },
     0, 0},
    {"no context", [] { return Outcome{HMAC_Init_ex(nullptr, kKey.data(), kKey.size(), EVP_sha256(), nullptr)}; },
     0, pack(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER)},
    {"SHAKE128",
     [] {
       HMAC_CTX ctx;
       HMAC_CTX_init(&ctx);
       return Outcome{HMAC_Init_ex(&ctx, kKey.data(), kKey.size(), EVP_shake128(), nullptr)};
     },
     0, 0x1C00006A},
    {"RIPEMD-160 is not in the table",
     [] {
       HMAC_CTX ctx;
       HMAC_CTX_init(&ctx);
       return Outcome{HMAC_Init_ex(&ctx, kKey.data(), kKey.size(), EVP_ripemd160(), nullptr)};
     },
     0, 0},
    {"a refused new digest leaves nothing keyed",
     [] {
       Keyed k;
       const int result = HMAC_Init_ex(&k.ctx, kKey.data(), kKey.size(), EVP_ripemd160(), nullptr);
       // The SHA-256 key from before must be gone as well, so the context cannot go on under the
       // old digest.
       return Outcome{result, all_zero(&k.ctx, sizeof k.ctx) && k.update(kMessage) == 0};
     },
     0, 0},
    {"cleanup zeroes a stack context",
     [] {
       Keyed k;
       k.update(kMessage);
       HMAC_CTX_cleanup(&k.ctx);
       // HMAC_CTX_cleanup returns nothing, so the 1 is just a constant to match the row. The
       // destructor then cleans the zeroed context a second time.
       return Outcome{1, all_zero(&k.ctx, sizeof k.ctx)};
     },
     1, 0},
    {"HKDF_expand of 255 blocks", [] { return expand(8160); }, 1, 0},
    {"HKDF_expand of one byte more", [] { return expand(8161); }, 0, pack(ERR_LIB_HKDF, HKDF_R_OUTPUT_TOO_LARGE)},
    {"HKDF_expand of nothing", [] { return expand(0); }, 1, 0},
    {"HKDF_expand with SHAKE256", [] { return expand(32, EVP_shake256()); }, 0,
     pack(ERR_LIB_HKDF, HKDF_R_EXTENDABLE_OUTPUT_DIGEST)},
    {"HKDF_expand with RIPEMD-160 zeroes out",
     [] {
       Bytes out(30, 0x5a);
       const int result = HKDF_expand(out.data(), out.size(), EVP_ripemd160(), kKey.data(), kKey.size(), nullptr, 0);
       // Here the failure comes from HMAC and not from a check of the arguments, so out is cleared
       // instead of left alone: thirty zeros and no 0x5a.
       return Outcome{result, out == Bytes(30)};
     },
     0, pack(ERR_LIB_HKDF, ERR_R_HMAC_LIB)},
    {"HKDF_extract with RIPEMD-160 zeroes out",
     [] {
       Bytes out(20, 0x5a);
       std::size_t out_len = 7;
       const int result =
           HKDF_extract(out.data(), &out_len, EVP_ripemd160(), kKey.data(), kKey.size(), nullptr, 0);
       // The 20 bytes of out are zeroed, but out_len keeps its 7, so a caller has to go by the
       // return value.
       return Outcome{result, out == Bytes(20) && out_len == 7};
     },
     0, pack(ERR_LIB_HKDF, ERR_R_HMAC_LIB)},
    {"HKDF_extract with SHAKE128",
     [] {
       std::uint8_t out[64];
       std::size_t out_len = 0;
       return Outcome{HKDF_extract(out, &out_len, EVP_shake128(), kKey.data(), kKey.size(), nullptr, 0)};
     },
     0, pack(ERR_LIB_HKDF, HKDF_R_EXTENDABLE_OUTPUT_DIGEST)},
    {"HKDF with SHAKE128",
     [] {
       std::uint8_t out[16];
       return Outcome{HKDF(out, sizeof out, EVP_shake128(), kKey.data(), kKey.size(), nullptr, 0, nullptr, 0)};
     },
     0, pack(ERR_LIB_HKDF, HKDF_R_EXTENDABLE_OUTPUT_DIGEST)},
};

TEST(QizLcHmacStates, TableOfStatesAndErrors) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    ERR_clear_error();
    const Outcome outcome = row.run();
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_TRUE(outcome.holds);
    // Compares the oldest record here and the newest below, so an extra record with another code
    // at either end is caught.
    EXPECT_EQ(ERR_peek_error(), row.error);
    EXPECT_EQ(ERR_peek_last_error(), row.error);
  }
  // Drops the error of a failing last row, so it does not reach other tests.
  ERR_clear_error();
}

}  // namespace
}  // namespace qiz::lc::hmac_testing
