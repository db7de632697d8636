#include "crypto/qiz-lc/crypto/fipsmodule/rsa/pkey_ctx.hpp"

#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/nid.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"

namespace {

using qiz::lc::rsa::rsa_pkey_ctx_copy;
using qiz::lc::rsa::rsa_pkey_ctx_free;
using qiz::lc::rsa::rsa_pkey_ctx_new;

struct SettingsFree {
  void operator()(RSA_PKEY_CTX* settings) const { rsa_pkey_ctx_free(settings); }
};
using SettingsPtr = std::unique_ptr<RSA_PKEY_CTX, SettingsFree>;

const uint8_t kLabel[] = {'l', 'a', 'b', 'e', 'l'};

SettingsPtr configured_source(std::size_t label_len = sizeof(kLabel)) {
  SettingsPtr src(rsa_pkey_ctx_new(NID_rsaEncryption));
  src->nbits = 3072;
  src->pub_exp = BN_new();
  EXPECT_TRUE(BN_set_word(src->pub_exp, 65537));
  src->pad_mode = RSA_PKCS1_OAEP_PADDING;
  src->md = EVP_sha256();
  src->mgf1md = EVP_sha384();
  src->saltlen = 32;
  src->min_saltlen = 20;
  src->tbuf = static_cast<uint8_t*>(OPENSSL_malloc(16));
  src->oaep_label = static_cast<uint8_t*>(OPENSSL_malloc(label_len));
  std::memcpy(src->oaep_label, kLabel, label_len);
  src->oaep_labellen = label_len;
  return src;
}

TEST(QizLcRsaKeyContext, DefaultsFollowTheKeyType) {
  SettingsPtr rsa(rsa_pkey_ctx_new(NID_rsaEncryption));
  SettingsPtr pss(rsa_pkey_ctx_new(NID_rsassaPss));
  EXPECT_EQ(rsa->nbits, 2048);
  EXPECT_EQ(rsa->pad_mode, RSA_PKCS1_PADDING);
  EXPECT_EQ(pss->pad_mode, RSA_PKCS1_PSS_PADDING);
  EXPECT_EQ(rsa->saltlen, -2);
  EXPECT_EQ(rsa->min_saltlen, -1);
  EXPECT_EQ(rsa->pub_exp, nullptr);
}

TEST(QizLcRsaKeyContext, CopyOwnsItsExponentAndLabelButNotTheScratch) {
  for (const std::size_t label_len : {sizeof(kLabel), std::size_t{0}}) {
    SCOPED_TRACE(label_len);
    SettingsPtr src = configured_source(label_len);
    SettingsPtr dst(rsa_pkey_ctx_new(NID_rsaEncryption));
    ASSERT_EQ(rsa_pkey_ctx_copy(dst.get(), src.get()), 1);
    EXPECT_EQ(dst->nbits, 3072);
    ASSERT_NE(dst->pub_exp, nullptr);
    EXPECT_NE(dst->pub_exp, src->pub_exp);
    EXPECT_EQ(BN_cmp(dst->pub_exp, src->pub_exp), 0);
    EXPECT_EQ(dst->pad_mode, RSA_PKCS1_OAEP_PADDING);
    EXPECT_EQ(dst->md, EVP_sha256());
    EXPECT_EQ(dst->mgf1md, EVP_sha384());
    EXPECT_EQ(dst->saltlen, 32);
    EXPECT_EQ(dst->min_saltlen, -1);
    EXPECT_EQ(dst->tbuf, nullptr);
    ASSERT_NE(dst->oaep_label, nullptr);
    EXPECT_NE(dst->oaep_label, src->oaep_label);
    ASSERT_EQ(dst->oaep_labellen, label_len);
    EXPECT_EQ(std::memcmp(dst->oaep_label, kLabel, label_len), 0);
  }
}

// The first allocation is the exponent's, the last the label's.
TEST(QizLcRsaKeyContext, FailedDuplicateFailsTheCopy) {
  SettingsPtr src = configured_source();
  for (std::size_t n : {1, 2, 3}) {
    SettingsPtr dst(rsa_pkey_ctx_new(NID_rsaEncryption));
    qiz::lc::mem::fail_nth_allocation(n);
    const int copied = rsa_pkey_ctx_copy(dst.get(), src.get());
    qiz::lc::mem::fail_nth_allocation(0);
    if (copied == 1) {
      break;  // past the last allocation of the copy
    }
    EXPECT_EQ(copied, 0) << n;
  }
  BN_free(src->pub_exp);
  src->pub_exp = nullptr;
  SettingsPtr dst(rsa_pkey_ctx_new(NID_rsaEncryption));
  qiz::lc::mem::fail_nth_allocation(1);
  EXPECT_EQ(rsa_pkey_ctx_copy(dst.get(), src.get()), 0);
  qiz::lc::mem::fail_nth_allocation(0);
}

}  // namespace
