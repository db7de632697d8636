// The AEAD context operations and the six AES-GCM records: refusals with
// their packed codes and zeroed outputs, the TLS nonce rules, the nonce
// state's serialised form, the records themselves and cleanup.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/tests/aead_helpers.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::cipher_error;
using kelvo::crypto::testing::ScopedAead;

const Bytes kKey16(16, 0x11);
const Bytes kKey32(32, 0x22);
const Bytes kNonce(12, 0x33);
// Forty bytes make two AES blocks and a half, so sealing also covers a partial last block.
const Bytes kMessage(40, 0x44);

bool all_zero(const std::uint8_t* bytes, std::size_t len) {
  return std::all_of(bytes, bytes + len, [](std::uint8_t b) { return b == 0; });
}

// A 12-byte TLS nonce: four fixed bytes, then value big-endian.
Bytes tls_nonce(std::uint64_t value) {
  // The value 5 gives 5a5a5a5a followed by 0000000000000005.
  Bytes nonce(12, 0x5a);
  qiz::lc::store_be(nonce.data() + 4, value);
  return nonce;
}

// Seals kMessage with nonce into out; returns the call's result.
int seal_into(ScopedAead& aead, const Bytes& nonce, Bytes& out) {
  // The whole of out is offered as room, so a caller controls the limit through its size; with a
  // 16-byte tag the message needs 56 bytes.
  std::size_t out_len = 1;
  return EVP_AEAD_CTX_seal(aead.get(), out.data(), &out_len, out.size(), nonce.data(), nonce.size(), kMessage.data(),
                           kMessage.size(), nullptr, 0);
}

// A refused set-up leaves no key material in the context.
Bytes context_bytes(ScopedAead& aead) {
  // The copy takes in every byte of the structure, so a zero check on it also covers the method
  // pointer and the tag length.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(aead.get());
  return Bytes(bytes, bytes + sizeof(EVP_AEAD_CTX));
}

// One refusal: run must return 0, leave reason as the last queued error and leave out all zero.
// The loop at the end of the test checks the three together.
struct ErrorCase {
  const char* name;
  int reason;
  // Sets up and makes the failing call, whose output buffer is out (filled
  // with non-zero bytes beforehand; a refused set-up puts the context
  // there); returns the call's result.
  std::function<int(Bytes& out)> run;
};

TEST(QizLcAead, RefusalsCarryTheirCodeAndZeroTheOutput) {
  const std::vector<ErrorCase> cases = {
      {"out = in + 1", CIPHER_R_OUTPUT_ALIASES_INPUT,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm(), kKey16));
         // The input is bytes 0 to 39 and the output window bytes 1 to 60. The window exceeds the
         // 56 bytes needed, so the overlap is what gets refused.
         out.assign(100, 0xee);
         std::size_t out_len = 1;
         const int ok = EVP_AEAD_CTX_seal(aead.get(), out.data() + 1, &out_len, 60, kNonce.data(), kNonce.size(),
                                          out.data(), 40, nullptr, 0);
         // Byte 0 belongs to the input alone and keeps its 0xee, so only the 60-byte output window
         // is handed to the zero check.
         out = Bytes(out.begin() + 1, out.begin() + 61);
         return ok;
       }},
      {"24-byte key for AES-128", CIPHER_R_UNSUPPORTED_KEY_SIZE,
       [](Bytes& out) {
         ScopedAead aead;
         // AES itself takes 24-byte keys; the refusal comes from the record, whose key_len is 16.
         const int ok = aead.init(EVP_aead_aes_128_gcm(), Bytes(24, 1)) ? 1 : 0;
         out = context_bytes(aead);
         return ok;
       }},
      {"16-byte key for AES-256 TLS 1.3", CIPHER_R_UNSUPPORTED_KEY_SIZE,
       [](Bytes& out) {
         ScopedAead aead;
         const int ok = aead.init(EVP_aead_aes_256_gcm_tls13(), kKey16) ? 1 : 0;
         out = context_bytes(aead);
         return ok;
       }},
      {"tag of 17 bytes", CIPHER_R_TAG_TOO_LARGE,
       [](Bytes& out) {
         ScopedAead aead;
         const int ok = aead.init(EVP_aead_aes_128_gcm(), kKey16, 17) ? 1 : 0;
         out = context_bytes(aead);
         return ok;
       }},
      {"12-byte tag context opening a 16-byte tag", CIPHER_R_BAD_DECRYPT,
       [](Bytes& out) {
         ScopedAead full;
         EXPECT_TRUE(full.init(EVP_aead_aes_128_gcm(), kKey16));
         const Bytes sealed = full.seal(kNonce, kMessage).value();
         ScopedAead short_tag;
         EXPECT_TRUE(short_tag.init(EVP_aead_aes_128_gcm(), kKey16, 12));
         // The shorter tag works for sealing and gives 52 bytes, so the failure below is down to
         // the mismatch in tag length and not to a broken context.
         EXPECT_EQ(short_tag.seal(kNonce, kMessage)->size(), kMessage.size() + 12);
         std::size_t out_len = 1;
         return EVP_AEAD_CTX_open(short_tag.get(), out.data(), &out_len, out.size(), kNonce.data(), kNonce.size(),
                                  sealed.data(), sealed.size(), nullptr, 0);
       }},
      {"input shorter than the tag", CIPHER_R_BAD_DECRYPT,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm(), kKey16));
         std::size_t out_len = 1;
         // Fifteen bytes cannot hold even the 16-byte tag of an empty message.
         return EVP_AEAD_CTX_open(aead.get(), out.data(), &out_len, out.size(), kNonce.data(), kNonce.size(),
                                  kMessage.data(), 15, nullptr, 0);
       }},
      {"output too small", CIPHER_R_BUFFER_TOO_SMALL,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_256_gcm(), kKey32));
         // This is 55 bytes, one short of the 56 that message and tag take.
         out.resize(kMessage.size() + 15);
         return seal_into(aead, kNonce, out);
       }},
      {"empty nonce", CIPHER_R_INVALID_NONCE_SIZE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_256_gcm(), kKey32));
         return seal_into(aead, Bytes{}, out);
       }},
      {"TLS 1.3 with an 8-byte nonce", CIPHER_R_UNSUPPORTED_NONCE_SIZE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm_tls13(), kKey16));
         // The TLS record insists on 12 bytes, whereas the plain record seals with an 8-byte nonce
         // in a later test.
         return seal_into(aead, Bytes(8, 1), out);
       }},
      {"TLS 1.2 counters 5, 6, 9, then 9", CIPHER_R_INVALID_NONCE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm_tls12(), kKey16));
         // Gaps are allowed as long as the counter rises, and after 9 the lowest acceptable value
         // is 10. These seals also fill out with ciphertext, so the final zero check shows that
         // the refused call wiped it.
         for (std::uint64_t counter : {5, 6, 9}) EXPECT_EQ(seal_into(aead, tls_nonce(counter), out), 1) << counter;
         return seal_into(aead, tls_nonce(9), out);
       }},
      {"TLS 1.2 counters 5, 6, 9, then 8", CIPHER_R_INVALID_NONCE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_256_gcm_tls12(), kKey32));
         for (std::uint64_t counter : {5, 6, 9}) EXPECT_EQ(seal_into(aead, tls_nonce(counter), out), 1) << counter;
         return seal_into(aead, tls_nonce(8), out);
       }},
      {"TLS 1.2 counter 2^64 - 1 first", CIPHER_R_INVALID_NONCE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm_tls12(), kKey16));
         // No larger counter could follow this one, as adding one wraps to 0, and it is refused
         // even on a fresh context.
         return seal_into(aead, tls_nonce(UINT64_MAX), out);
       }},
      {"TLS 1.3 the first nonce again", CIPHER_R_INVALID_NONCE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm_tls13(), kKey16));
         EXPECT_EQ(seal_into(aead, tls_nonce(0x1234), out), 1);
         // The first nonce counts as sequence 0 whatever its value, so repeating it asks for
         // sequence 0 again when 1 is the minimum.
         return seal_into(aead, tls_nonce(0x1234), out);
       }},
      {"TLS 1.3 sequence 1, 5, 6, then 5", CIPHER_R_INVALID_NONCE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_256_gcm_tls13(), kKey32));
         // The first sealed nonce fixes the mask, and a later sequence number is the nonce value
         // XORed with it. After 6 the minimum is 7, so 5 is refused.
         const std::uint64_t mask = 0xfedcba9876543210;
         EXPECT_EQ(seal_into(aead, tls_nonce(mask), out), 1);
         for (std::uint64_t seq : {1, 5, 6}) EXPECT_EQ(seal_into(aead, tls_nonce(mask ^ seq), out), 1) << seq;
         return seal_into(aead, tls_nonce(mask ^ 5), out);
       }},
      {"TLS 1.3 sequence 2^64 - 1", CIPHER_R_INVALID_NONCE,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm_tls13(), kKey16));
         EXPECT_EQ(seal_into(aead, tls_nonce(7), out), 1);
         // XOR with the mask 7 cancels the 7 here and leaves sequence 2^64 - 1.
         return seal_into(aead, tls_nonce(7 ^ UINT64_MAX), out);
       }},
      {"extra input with no room for it", CIPHER_R_BUFFER_TOO_SMALL,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm(), kKey16));
         // The tag area gets 20 bytes, while 5 of extra input and a 16-byte tag need 21. Message
         // and tag area together fill out, so the zero check covers both.
         out.resize(kMessage.size() + 16 + 4);
         const Bytes extra(5, 9);
         std::size_t tag_len = 1;
         return EVP_AEAD_CTX_seal_scatter(aead.get(), out.data(), out.data() + kMessage.size(), &tag_len, 20,
                                          kNonce.data(), kNonce.size(), kMessage.data(), kMessage.size(),
                                          extra.data(), extra.size(), nullptr, 0);
       }},
      {"tag area overlapping the input", CIPHER_R_OUTPUT_ALIASES_INPUT,
       [](Bytes& out) {
         ScopedAead aead;
         EXPECT_TRUE(aead.init(EVP_aead_aes_128_gcm(), kKey16));
         Bytes in(64, 0x44);  // room for the tag area that starts inside the 40 input bytes
         std::size_t tag_len = 1;
         // The tag area spans bytes 30 to 45 of in and so shares bytes 30 to 39 with the input.
         const int ok = EVP_AEAD_CTX_seal_scatter(aead.get(), out.data(), in.data() + 30, &tag_len, 16,
                                                  kNonce.data(), kNonce.size(), in.data(), 40, nullptr, 0, nullptr,
                                                  0);
         // The call was given only 40 bytes of out to write; the other 16 still hold 0xee and
         // would fail the zero check.
         out.resize(40);
         return ok;
       }},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The non-zero fill keeps the zero check from passing on a buffer that was never touched.
    Bytes out(kMessage.size() + 16, 0xee);
    // Clearing the queue ensures that the error read below was raised by this case.
    ERR_clear_error();
    EXPECT_EQ(c.run(out), 0);
    EXPECT_EQ(ERR_peek_last_error(), cipher_error(c.reason));
    EXPECT_TRUE(all_zero(out.data(), out.size()));
  }
}

TEST(QizLcAead, SealsInPlaceAndWithExtraInputIntoTheTagArea) {
  // Each method gets a fresh context, since the TLS records remember the nonces they have sealed.
  for (const EVP_AEAD* method : {EVP_aead_aes_128_gcm(), EVP_aead_aes_128_gcm_tls12(), EVP_aead_aes_128_gcm_tls13()}) {
    ScopedAead aead;
    ASSERT_TRUE(aead.init(method, kKey16));
    // Extra input is encrypted as if it followed the message.
    ScopedAead reference;
    ASSERT_TRUE(reference.init(EVP_aead_aes_128_gcm(), kKey16));
    const Bytes extra(7, 0x77);
    // The plain record gives the expected bytes for all three methods: 40 + 7 bytes of ciphertext
    // and a 16-byte tag, 63 in all.
    const Bytes joined = reference.seal(tls_nonce(1), kelvo::crypto::testing::concat(kMessage, extra)).value();
    Bytes buffer = kMessage;
    Bytes tag(7 + 16);
    std::size_t tag_len = 0;
    // The message is encrypted over itself, and the tag area receives the 7 encrypted extra bytes
    // ahead of the 16-byte tag, hence the 23 below.
    ASSERT_EQ(EVP_AEAD_CTX_seal_scatter(aead.get(), buffer.data(), tag.data(), &tag_len, tag.size(),
                                        tls_nonce(1).data(), 12, buffer.data(), buffer.size(), extra.data(),
                                        extra.size(), nullptr, 0),
              1);
    EXPECT_EQ(tag_len, 23u);
    EXPECT_EQ(kelvo::crypto::testing::concat(buffer, tag), joined);
  }
}

TEST(QizLcAead, Tls13OpensInAnyOrderAndAcceptsAnyFirstNonce) {
  ScopedAead sealer;
  ASSERT_TRUE(sealer.init(EVP_aead_aes_128_gcm_tls13(), kKey16));
  const std::uint64_t first = 0x8000000000000001;
  std::vector<Bytes> records;
  // XOR with first turns these nonces back into sequences 0, 1 and 2, which is also the index of
  // each in records.
  for (std::uint64_t seq : {0, 1, 2}) {
    records.push_back(sealer.seal(tls_nonce(first ^ seq), kMessage).value());
  }
  EXPECT_TRUE(sealer.seal(tls_nonce(first ^ 1), kMessage) == std::nullopt);  // N xor 1 was used above
  ScopedAead opener;
  ASSERT_TRUE(opener.init(EVP_aead_aes_128_gcm_tls13(), kKey16));
  // Opening does not track nonces: the order is free and sequence 0 is accepted twice.
  for (std::uint64_t seq : {2, 0, 1, 0}) {
    EXPECT_EQ(opener.open(tls_nonce(first ^ seq), records[seq]), kMessage) << seq;
  }
  // A plain record seals the same nonce twice.
  ScopedAead plain;
  ASSERT_TRUE(plain.init(EVP_aead_aes_128_gcm(), kKey16));
  EXPECT_EQ(plain.seal(Bytes(8, 1), kMessage), plain.seal(Bytes(8, 1), kMessage));
}

// The bytes are copied out before CBB_cleanup frees the buffer they live in.
Bytes serialize(ScopedAead& aead) {
  CBB cbb;
  EXPECT_TRUE(CBB_init(&cbb, 0));
  EXPECT_EQ(aead.aead_of().serialize_state(aead.get(), &cbb), 1);
  Bytes out(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
  CBB_cleanup(&cbb);
  return out;
}

// The CBS only points into blob, which therefore has to outlive the call.
int deserialize(ScopedAead& aead, const Bytes& blob) {
  CBS cbs;
  CBS_init(&cbs, blob.data(), blob.size());
  return aead.aead_of().deserialize_state(aead.get(), &cbs);
}

TEST(QizLcAead, Tls13NonceStateRoundTripsAndBadBlobsChangeNothing) {
  ScopedAead aead;
  ASSERT_TRUE(aead.init(EVP_aead_aes_256_gcm_tls13(), kKey32));
  const std::uint64_t mask = 0x0102030405060708;
  ASSERT_TRUE(aead.seal(tls_nonce(mask), kMessage));
  // Sealing sequence 41 raises the stored minimum to 42, the 0x2a in the blob below. The fields
  // take 3 + 3 + 10 + 3 bytes, which gives the sequence length 19, or 0x13.
  ASSERT_TRUE(aead.seal(tls_nonce(mask ^ 41), kMessage));
  const Bytes saved = serialize(aead);
  // SEQUENCE { INTEGER 1, INTEGER 42, INTEGER mask, BOOLEAN false }
  EXPECT_EQ(kelvo::crypto::testing::encode_hex(saved), "301302010102012a02080102030405060708010100");

  ScopedAead restored;
  ASSERT_TRUE(restored.init(EVP_aead_aes_256_gcm_tls13(), kKey32));
  ASSERT_EQ(deserialize(restored, saved), 1);
  EXPECT_EQ(serialize(restored), saved);
  // The restored context enforces the saved minimum: 41 is already spent, and 42 is the first it
  // accepts.
  EXPECT_FALSE(restored.seal(tls_nonce(mask ^ 41), kMessage));
  EXPECT_TRUE(restored.seal(tls_nonce(mask ^ 42), kMessage));

  // Refused blobs, each of which would lower min_next_nonce if read field
  // by field.
  const Bytes low = kelvo::crypto::testing::hex("3013020101020100020801020304050607080101ff");
  // Cutting three bytes removes the whole BOOLEAN. The length byte is then set to 16 to match, so
  // the blob stays well formed and only lacks a field.
  Bytes truncated(low.begin(), low.end() - 3);
  truncated[1] = static_cast<std::uint8_t>(truncated.size() - 2);
  Bytes version2 = low;
  // Byte 4 is the value of the first INTEGER, the version.
  version2[4] = 2;
  Bytes trailing = low;
  // The sequence length grows by two so that the appended element lies inside it, as a fifth
  // field.
  trailing[1] += 2;
  trailing.push_back(0x05);
  trailing.push_back(0x00);
  // Taken after sequence 42 was sealed, so the minimum is now 43 while the blobs carry 2; a partly
  // applied blob would show up as a difference.
  const Bytes before = serialize(restored);
  for (const Bytes& blob : {truncated, version2, trailing, Bytes{}}) {
    SCOPED_TRACE(kelvo::crypto::testing::encode_hex(blob));
    ERR_clear_error();
    EXPECT_EQ(deserialize(restored, blob), 0);
    EXPECT_EQ(ERR_peek_last_error(), cipher_error(CIPHER_R_SERIALIZATION_INVALID_STATE));
    EXPECT_EQ(serialize(restored), before);
  }
  // Acceptance shows that the refusals above came from the damage and not from the values in low.
  ASSERT_EQ(deserialize(restored, low), 1);  // the same blob, whole, is taken
}

struct RecordFields {
  const EVP_AEAD* (*getter)();
  std::uint8_t key_len;
  std::uint16_t aead_id;
  bool tls12;
  bool tls13;
};

// The order matters to the thread test, which compares results by index in this table.
const RecordFields kRecords[] = {
    {EVP_aead_aes_128_gcm, 16, 16, false, false},      {EVP_aead_aes_256_gcm, 32, 18, false, false},
    {EVP_aead_aes_128_gcm_tls12, 16, 21, true, false}, {EVP_aead_aes_256_gcm_tls12, 32, 22, true, false},
    {EVP_aead_aes_128_gcm_tls13, 16, 23, false, true}, {EVP_aead_aes_256_gcm_tls13, 32, 24, false, true},
};

TEST(QizLcAead, GettersReturnStableDistinctRecordsFromAnyThread) {
  // The outer vector has its full size before the threads start and each thread writes only its
  // own element, so no lock is needed; the results are read after the joins.
  std::vector<std::vector<const EVP_AEAD*>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&seen, t] {
      // Each thread asks in its own order.
      for (std::size_t i = 0; i < std::size(kRecords); ++i) {
        seen[t].push_back(kRecords[(i + t) % std::size(kRecords)].getter());
      }
      // Rotating through reverse iterators shifts right and restores table order. Thread 2 asks
      // for records 2, 3, 4, 5, 0, 1, and moving the last two to the front gives 0 to 5.
      std::rotate(seen[t].rbegin(), seen[t].rbegin() + static_cast<long>(t % std::size(kRecords)), seen[t].rend());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<const EVP_AEAD*> distinct;
  for (std::size_t i = 0; i < std::size(kRecords); ++i) {
    const RecordFields& f = kRecords[i];
    const EVP_AEAD* r = f.getter();
    SCOPED_TRACE(f.aead_id);
    distinct.insert(r);
    for (const auto& per_thread : seen) EXPECT_EQ(per_thread[i], r);
    EXPECT_EQ(r->key_len, f.key_len);
    EXPECT_EQ(r->nonce_len, 12);
    EXPECT_EQ(r->overhead, 16);
    EXPECT_EQ(r->max_tag_len, 16);
    EXPECT_EQ(r->aead_id, f.aead_id);
    EXPECT_EQ(r->seal_scatter_supports_extra_in, 1);
    EXPECT_NE(r->init, nullptr);
    EXPECT_EQ(r->init_with_direction, nullptr);
    EXPECT_NE(r->cleanup, nullptr);
    EXPECT_EQ(r->open, nullptr);
    EXPECT_NE(r->seal_scatter, nullptr);
    // All six records share one open_gather, so the TLS variants differ from the plain ones only
    // when sealing.
    EXPECT_EQ(r->open_gather, EVP_aead_aes_128_gcm()->open_gather);
    EXPECT_EQ(r->get_iv, nullptr);
    EXPECT_EQ(r->tag_len, nullptr);
    // Only the TLS 1.3 records can save and restore their state, and only the plain ones offer
    // copy.
    EXPECT_EQ(r->serialize_state != nullptr, f.tls13);
    EXPECT_EQ(r->deserialize_state != nullptr, f.tls13);
    EXPECT_EQ(r->copy != nullptr, !f.tls12 && !f.tls13);
  }
  EXPECT_EQ(distinct.size(), std::size(kRecords));
}

TEST(QizLcAead, CleanupLeavesNothingOfTheKey) {
  for (const RecordFields& f : kRecords) {
    SCOPED_TRACE(f.aead_id);
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_zero(&ctx);
    const Bytes key(f.key_len, 0x5c);
    ASSERT_EQ(EVP_AEAD_CTX_init_with_direction(&ctx, f.getter(), key.data(), key.size(), 0, evp_aead_seal), 1);
    // Checking that the state is non-zero first gives the zero check after cleanup something to
    // prove.
    EXPECT_FALSE(all_zero(ctx.state.opaque, sizeof ctx.state.opaque));
    EVP_AEAD_CTX_cleanup(&ctx);
    EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(&ctx), sizeof ctx));
    // A failed set-up over a keyed context leaves nothing behind either.
    for (std::size_t key_len : {std::size_t{f.key_len}, std::size_t{f.key_len} + 1}) {
      ASSERT_EQ(EVP_AEAD_CTX_init(&ctx, f.getter(), key.data(), key.size(), 0), 1);
      ASSERT_EQ(EVP_AEAD_CTX_init(&ctx, f.getter(), key.data(), key_len, 17), 0);
      EXPECT_TRUE(all_zero(reinterpret_cast<const std::uint8_t*>(&ctx), sizeof ctx));
    }
  }
}

TEST(QizLcAead, CopyGivesAnIndependentWorkingContext) {
  ScopedAead source;
  ASSERT_TRUE(source.init(EVP_aead_aes_256_gcm(), kKey32));
  const Bytes sealed = source.seal(kNonce, kMessage).value();
  ScopedAead copy;
  // The destination is first set up with the same record, as the copy slot requires. Its all-zero
  // key differs from kKey32, so opening succeeds only if the key really was copied.
  ASSERT_TRUE(copy.init(EVP_aead_aes_256_gcm(), Bytes(32, 0)));
  ASSERT_EQ(source.aead_of().copy(copy.get(), source.get()), 1);
  // Wiping the source before the copy is used shows that the copy does not depend on the source's
  // state.
  EVP_AEAD_CTX_cleanup(source.get());
  EXPECT_EQ(copy.open(kNonce, sealed), kMessage);
}

}  // namespace
