#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/nid.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rsa/pkey_ctx.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_testing.hpp"
#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using qiz_lc_rsa_testing::kKey1024;
using qiz_lc_rsa_testing::kKey2048;
using qiz_lc_rsa_testing::make_key;
using qiz_lc_rsa_testing::RsaPtr;
using qiz_lc_rsa_testing::take_rsa_reasons;

using Reasons = std::vector<int>;

Bytes digest_of(const EVP_MD* md, const std::string& message) {
  return qiz_lc_rsa_testing::digest_of(md, Bytes(message.begin(), message.end()));
}

Bytes sign_v15(RSA* rsa, int nid, const Bytes& digest) {
  Bytes sig(RSA_size(rsa));
  unsigned sig_len = 0;
  EXPECT_TRUE(RSA_sign(nid, digest.data(), digest.size(), sig.data(), &sig_len, rsa));
  EXPECT_EQ(sig_len, sig.size());
  return sig;
}

// The private operation on a whole block, padded by the caller.
Bytes sign_block(RSA* rsa, const Bytes& block, int padding = RSA_NO_PADDING) {
  Bytes sig(RSA_size(rsa));
  std::size_t sig_len = 0;
  EXPECT_TRUE(rsa_default_sign_raw(rsa, &sig_len, sig.data(), sig.size(), block.data(), block.size(), padding));
  return sig;
}

Bytes encrypt_block(RSA* rsa, const Bytes& block) {
  Bytes out(RSA_size(rsa));
  std::size_t out_len = 0;
  EXPECT_TRUE(RSA_encrypt(rsa, &out_len, out.data(), out.size(), block.data(), block.size(), RSA_NO_PADDING));
  return out;
}

class QizLcRsaOps : public ::testing::Test {
 protected:
  RsaPtr key_ = make_key(kKey2048);
};

TEST_F(QizLcRsaOps, SignaturesVerifyAndEncryptionsDecrypt) {
  struct {
    int nid;
    const EVP_MD* md;
  } const v15[] = {{NID_sha1, EVP_sha1()},
                   {NID_sha256, EVP_sha256()},
                   {NID_sha512, EVP_sha512()},
                   {NID_sha3_256, EVP_sha3_256()},
                   {NID_md5_sha1, EVP_md5_sha1()}};
  for (const auto& c : v15) {
    const Bytes digest = digest_of(c.md, "message");
    const Bytes sig = sign_v15(key_.get(), c.nid, digest);
    EXPECT_TRUE(RSA_verify(c.nid, digest.data(), digest.size(), sig.data(), sig.size(), key_.get())) << c.nid;
  }
  const Bytes digest = digest_of(EVP_sha256(), "message");
  for (const int salt_len : {-2, -1, 0, 20}) {
    Bytes sig(256);
    std::size_t sig_len = 0;
    ASSERT_TRUE(RSA_sign_pss_mgf1(key_.get(), &sig_len, sig.data(), sig.size(), digest.data(), digest.size(),
                                  EVP_sha256(), EVP_sha1(), salt_len));
    EXPECT_TRUE(RSA_verify_pss_mgf1(key_.get(), digest.data(), digest.size(), EVP_sha256(), EVP_sha1(),
                                    salt_len == -2 ? -2 : salt_len, sig.data(), sig_len))
        << salt_len;
  }
  for (const int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
    const Bytes message = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes ct(256), pt(256);
    std::size_t ct_len = 0, pt_len = 0;
    ASSERT_TRUE(RSA_encrypt(key_.get(), &ct_len, ct.data(), ct.size(), message.data(), message.size(), padding));
    ASSERT_TRUE(RSA_decrypt(key_.get(), &pt_len, pt.data(), pt.size(), ct.data(), ct_len, padding)) << padding;
    EXPECT_EQ(Bytes(pt.begin(), pt.begin() + static_cast<long>(pt_len)), message) << padding;
  }
  const Bytes block = encrypt_block(key_.get(), Bytes(256, 0x01));
  Bytes pt(256);
  std::size_t pt_len = 0;
  ASSERT_TRUE(RSA_decrypt(key_.get(), &pt_len, pt.data(), pt.size(), block.data(), block.size(), RSA_NO_PADDING));
  EXPECT_EQ(pt, Bytes(256, 0x01));
}

// DigestInfo(SHA-256) || digest.
Bytes sha256_digest_info(const Bytes& digest) {
  uint8_t* msg = nullptr;
  std::size_t msg_len = 0;
  int alloced = 0;
  EXPECT_TRUE(RSA_add_pkcs1_prefix(&msg, &msg_len, &alloced, NID_sha256, digest.data(), digest.size()));
  Bytes out(msg, msg + msg_len);
  OPENSSL_free(msg);
  return out;
}

struct VerifyCase {
  const char* name;
  std::function<Bytes(RSA*, const Bytes& digest)> signature;
  Reasons reasons;
};

TEST_F(QizLcRsaOps, VerificationRefusalsCarryTheirReasons) {
  const Bytes digest = digest_of(EVP_sha256(), "message");
  const VerifyCase cases[] = {
      {"valid", [](RSA* rsa, const Bytes& d) { return sign_v15(rsa, NID_sha256, d); }, {}},
      {"one byte short",
       [](RSA* rsa, const Bytes& d) {
         Bytes sig = sign_v15(rsa, NID_sha256, d);
         sig.pop_back();
         return sig;
       },
       {RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN}},
      {"the modulus itself",
       [](RSA* rsa, const Bytes&) {
         Bytes n(256);
         EXPECT_TRUE(BN_bn2bin_padded(n.data(), n.size(), RSA_get0_n(rsa)));
         return n;
       },
       {RSA_R_DATA_TOO_LARGE_FOR_MODULUS}},
      {"DigestInfo of another digest",
       [](RSA* rsa, const Bytes& d) { return sign_v15(rsa, NID_sha512_256, d); },
       {RSA_R_MISMATCHED_SIGNATURE}},
      {"one byte after the digest",
       [](RSA* rsa, const Bytes& d) {
         Bytes block = sha256_digest_info(d);
         block.push_back(0x00);
         return sign_block(rsa, block, RSA_PKCS1_PADDING);
       },
       {RSA_R_BAD_SIGNATURE}},
      {"seven padding bytes",
       [](RSA* rsa, const Bytes& d) {
         Bytes block = {0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
         const Bytes info = sha256_digest_info(d);
         block.insert(block.end(), info.begin(), info.end());
         block.resize(256, 0x00);
         return sign_block(rsa, block);
       },
       {RSA_R_BAD_PAD_BYTE_COUNT, RSA_R_PADDING_CHECK_FAILED}},
      {"block type 2",
       [](RSA* rsa, const Bytes&) {
         Bytes block(256, 0xff);
         block[0] = 0x00;
         block[1] = 0x02;
         return sign_block(rsa, block);
       },
       {RSA_R_BLOCK_TYPE_IS_NOT_01, RSA_R_PADDING_CHECK_FAILED}},
  };
  for (const VerifyCase& c : cases) {
    const Bytes sig = c.signature(key_.get(), digest);
    ERR_clear_error();
    EXPECT_EQ(RSA_verify(NID_sha256, digest.data(), digest.size(), sig.data(), sig.size(), key_.get()),
              c.reasons.empty() ? 1 : 0)
        << c.name;
    EXPECT_EQ(take_rsa_reasons(), c.reasons) << c.name;
  }
  const Bytes short_digest(20);
  EXPECT_FALSE(RSA_verify_pss_mgf1(key_.get(), short_digest.data(), short_digest.size(), EVP_sha256(), nullptr, -2,
                                   digest.data(), digest.size()));
  EXPECT_EQ(take_rsa_reasons(), Reasons{RSA_R_INVALID_MESSAGE_LENGTH});
}

struct DecryptCase {
  const char* name;
  std::function<Bytes(RSA*)> ciphertext;
  int padding;
  std::size_t max_out;
  Reasons reasons;
};

TEST_F(QizLcRsaOps, DecryptionRefusalsWriteNothing) {
  const auto oaep_with_label = [](RSA* rsa) {
    const Bytes label = {'x'};
    Bytes block(256);
    // The masked seed is random: one block in 256 starts 00 02 and may then pass as a type 2 block.
    do {
      EXPECT_TRUE(RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), block.size(), label.data(), label.size(), label.data(),
                                                  label.size(), nullptr, nullptr));
    } while (block[1] == 0x02);
    return encrypt_block(rsa, block);
  };
  const DecryptCase cases[] = {
      {"OAEP with a label",
       oaep_with_label,
       RSA_PKCS1_OAEP_PADDING,
       256,
       {RSA_R_OAEP_DECODING_ERROR, RSA_R_PADDING_CHECK_FAILED}},
      {"OAEP block under type 2",
       oaep_with_label,
       RSA_PKCS1_PADDING,
       256,
       {RSA_R_PKCS_DECODING_ERROR, RSA_R_PADDING_CHECK_FAILED}},
      {"one byte short",
       [](RSA* rsa) { return Bytes(RSA_size(rsa) - 1, 0x01); },
       RSA_PKCS1_PADDING,
       256,
       {RSA_R_DATA_LEN_NOT_EQUAL_TO_MOD_LEN}},
      {"output too small", oaep_with_label, RSA_PKCS1_OAEP_PADDING, 255, {RSA_R_OUTPUT_BUFFER_TOO_SMALL}},
      {"padding 2", oaep_with_label, 2, 256, {RSA_R_UNKNOWN_PADDING_TYPE}},
  };
  for (const DecryptCase& c : cases) {
    const Bytes ct = c.ciphertext(key_.get());
    Bytes out(256, 0xaa);
    std::size_t out_len = 99;
    EXPECT_FALSE(RSA_decrypt(key_.get(), &out_len, out.data(), c.max_out, ct.data(), ct.size(), c.padding)) << c.name;
    EXPECT_EQ(take_rsa_reasons(), c.reasons) << c.name;
    EXPECT_EQ(out, Bytes(256, 0xaa)) << c.name;
    EXPECT_EQ(out_len, 99u) << c.name;
  }
}

TEST_F(QizLcRsaOps, EncryptionRefusesUnknownPaddingAndOverlongMessages) {
  const struct {
    int padding;
    std::size_t len;
    int reason;
  } cases[] = {{2, 10, RSA_R_UNKNOWN_PADDING_TYPE},
               {RSA_PKCS1_PADDING, 246, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE},
               {RSA_PKCS1_OAEP_PADDING, 215, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE},
               {RSA_NO_PADDING, 255, RSA_R_DATA_TOO_SMALL}};
  for (const auto& c : cases) {
    const Bytes message(c.len, 0x01);
    Bytes out(256, 0xaa);
    std::size_t out_len = 99;
    EXPECT_FALSE(RSA_encrypt(key_.get(), &out_len, out.data(), out.size(), message.data(), message.size(), c.padding))
        << c.padding;
    EXPECT_EQ(take_rsa_reasons(), Reasons{c.reason}) << c.padding;
    EXPECT_EQ(out, Bytes(256, 0xaa)) << c.padding;
  }
}

// Every hook call, as "name len padding".
std::vector<std::string> g_hook_calls;

int record(const char* name, int len, int padding) {
  g_hook_calls.push_back(std::string(name) + " " + std::to_string(len) + " " + std::to_string(padding));
  return 7;
}

RSA_METHOD recording_method() {
  RSA_METHOD method{};
  method.sign = [](int nid, const uint8_t*, unsigned len, uint8_t*, unsigned* out_len, const RSA*) {
    *out_len = 9;
    return record("sign", static_cast<int>(len), nid) > 0 ? 1 : 0;
  };
  method.sign_raw = [](int len, const uint8_t*, uint8_t*, RSA*, int padding) {
    return record("sign_raw", len, padding);
  };
  method.verify_raw = [](int len, const uint8_t*, uint8_t*, RSA*, int padding) {
    return record("verify_raw", len, padding);
  };
  method.encrypt = [](int len, const uint8_t*, uint8_t*, RSA*, int padding) { return record("encrypt", len, padding); };
  method.decrypt = [](int len, const uint8_t*, uint8_t*, RSA*, int padding) { return record("decrypt", len, padding); };
  return method;
}

using RawEntry = int (*)(RSA*, std::size_t*, uint8_t*, std::size_t, const uint8_t*, std::size_t, int);

TEST(QizLcRsaOpsHooks, HooksTakePrecedenceAndRefuseLengthsAboveIntMax) {
  RSA_METHOD method = recording_method();
  const RsaPtr key = make_key(kKey1024, &method);
  const struct {
    const char* name;
    RawEntry entry;
  } entries[] = {{"verify_raw", RSA_verify_raw},
                 {"encrypt", RSA_encrypt},
                 {"decrypt", RSA_decrypt},
                 {"sign_raw", rsa_sign_raw_no_self_test}};
  const Bytes in(5, 0x01);
  Bytes out(128);
  for (const auto& e : entries) {
    g_hook_calls.clear();
    std::size_t out_len = 0;
    EXPECT_TRUE(e.entry(key.get(), &out_len, out.data(), 3, in.data(), in.size(), RSA_PKCS1_PADDING)) << e.name;
    EXPECT_EQ(out_len, 7u) << e.name;
    const std::size_t too_long = static_cast<std::size_t>(INT_MAX) + 1;
    EXPECT_FALSE(e.entry(key.get(), &out_len, out.data(), 3, in.data(), too_long, RSA_PKCS1_PADDING)) << e.name;
    EXPECT_EQ(take_rsa_reasons(), Reasons{ERR_R_OVERFLOW}) << e.name;
    EXPECT_EQ(g_hook_calls, std::vector<std::string>{std::string(e.name) + " 5 1"}) << e.name;
  }
  g_hook_calls.clear();
  const Bytes digest(32, 0x11);
  unsigned sig_len = 0;
  EXPECT_TRUE(RSA_sign(NID_sha256, digest.data(), digest.size(), out.data(), &sig_len, key.get()));
  EXPECT_EQ(sig_len, 9u);
  EXPECT_FALSE(RSA_sign(NID_sha256, digest.data(), 20, out.data(), &sig_len, key.get()));
  EXPECT_EQ(take_rsa_reasons(), Reasons{RSA_R_INVALID_MESSAGE_LENGTH});
  EXPECT_EQ(g_hook_calls, std::vector<std::string>{"sign 32 672"});
}

TEST_F(QizLcRsaOps, RawModeVerificationNeedsTheWholeRecoveredBlock) {
  RSA_PKEY_CTX* settings = qiz::lc::rsa::rsa_pkey_ctx_new(NID_rsaEncryption);
  settings->pad_mode = RSA_NO_PADDING;
  Bytes block(256, 0x42);
  block[0] = 0x00;
  const Bytes sig = sign_block(key_.get(), block);
  Bytes shorter(block.begin(), block.end() - 1);
  Bytes changed = block;
  changed[100] ^= 1;
  EXPECT_TRUE(
      qiz::lc::rsa::rsa_pkey_ctx_verify(settings, key_.get(), sig.data(), sig.size(), block.data(), block.size()));
  for (const Bytes& tbs : {shorter, changed}) {
    EXPECT_FALSE(
        qiz::lc::rsa::rsa_pkey_ctx_verify(settings, key_.get(), sig.data(), sig.size(), tbs.data(), tbs.size()));
  }
  settings->pad_mode = RSA_PKCS1_PADDING;
  settings->md = EVP_sha256();
  const Bytes digest = digest_of(EVP_sha256(), "message");
  const Bytes v15 = sign_v15(key_.get(), NID_sha256, digest);
  EXPECT_TRUE(
      qiz::lc::rsa::rsa_pkey_ctx_verify(settings, key_.get(), v15.data(), v15.size(), digest.data(), digest.size()));
  qiz::lc::rsa::rsa_pkey_ctx_free(settings);
}

}  // namespace
