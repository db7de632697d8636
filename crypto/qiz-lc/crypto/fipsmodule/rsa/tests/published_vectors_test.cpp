#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/err.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_labs_vectors.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_testing.hpp"
#include "crypto/testing/scripted_random.hpp"
#include "crypto/testing/vector_files.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::encode_hex;
using kelvo::crypto::testing::ScopedScriptedRandom;
using kelvo::crypto::testing::VectorRecord;
using kelvo::crypto::testing::VectorSchema;
using qiz_lc_rsa_testing::cavp_md;
using qiz_lc_rsa_testing::cavp_signatures;
using qiz_lc_rsa_testing::CavpSignature;
using qiz_lc_rsa_testing::collect_labs_cases;
using qiz_lc_rsa_testing::digest_of;
using qiz_lc_rsa_testing::KeyHex;
using qiz_lc_rsa_testing::LabsCase;
using qiz_lc_rsa_testing::load_rsa_labs_vectors;
using qiz_lc_rsa_testing::make_key;
using qiz_lc_rsa_testing::RsaPtr;

constexpr const char* kDir = "asymmetric/RSA/";

std::vector<LabsCase> labs_cases(const std::string& file, const std::string& terminal) {
  auto entries = load_rsa_labs_vectors(std::string(kDir) + file);
  EXPECT_TRUE(entries) << entries.error();
  return entries ? collect_labs_cases(*entries, terminal) : std::vector<LabsCase>{};
}

// Blinding draws random bytes too, so keys that sign under a scripted salt
// do without it; the signature is the same.
RsaPtr unblinded_key(const KeyHex& hex) {
  static RSA_METHOD method = [] {
    RSA_METHOD m{};
    m.flags = RSA_FLAG_NO_BLINDING;
    return m;
  }();
  return make_key(hex, &method);
}

// PSS with the salt scripted: the signature byte for byte, and it verifies.
void expect_pss_signature(RSA* rsa, const EVP_MD* md, const Bytes& message, const Bytes& salt, const Bytes& expected,
                          int line) {
  const Bytes digest = digest_of(md, message);
  Bytes sig(RSA_size(rsa));
  std::size_t sig_len = 0;
  {
    ScopedScriptedRandom random(salt);
    ASSERT_TRUE(RSA_sign_pss_mgf1(rsa, &sig_len, sig.data(), sig.size(), digest.data(), digest.size(), md, nullptr,
                                  static_cast<int>(salt.size())))
        << "line " << line;
    EXPECT_EQ(random.remaining(), 0u) << "line " << line;
  }
  sig.resize(sig_len);
  EXPECT_EQ(encode_hex(sig), encode_hex(expected)) << "line " << line;
  EXPECT_TRUE(RSA_verify_pss_mgf1(rsa, digest.data(), digest.size(), md, nullptr, -2, sig.data(), sig.size()))
      << "line " << line;
}

struct LabsFile {
  const char* file;
  const char* terminal;
  const char* message;
  const char* random;
  std::size_t examples;
};

TEST(QizLcRsaOpsPublishedVectors, PssSignaturesMatchWithTheSaltScripted) {
  const LabsFile files[] = {
      {"pkcs-1v2-1d2-vec/pss-vect.txt", "Signature", "Message to be signed", "Salt", 60},
      {"pkcs-1v2-1d2-vec/pss-int.txt", "Signature, the RSA decryption of EM", "Message to be signed", "salt", 1}};
  for (const LabsFile& f : files) {
    const auto cases = labs_cases(f.file, f.terminal);
    EXPECT_EQ(cases.size(), f.examples) << f.file;
    for (const LabsCase& c : cases) {
      const RsaPtr rsa = unblinded_key(c.key);
      expect_pss_signature(rsa.get(), EVP_sha1(), c.fields.at(f.message), c.fields.at(f.random),
                           c.fields.at(f.terminal), c.line);
    }
  }
}

TEST(QizLcRsaOpsPublishedVectors, EncryptionsMatchWithThePaddingScriptedAndDecrypt) {
  const struct {
    LabsFile labs;
    int padding;
  } files[] = {
      {{"pkcs-1v2-1d2-vec/oaep-vect.txt", "Encryption", "Message", "Seed", 60}, RSA_PKCS1_OAEP_PADDING},
      {{"pkcs-1v2-1d2-vec/oaep-int.txt", "Ciphertext, the RSA encryption of EM", "Message to be encrypted", "seed", 1},
       RSA_PKCS1_OAEP_PADDING},
      {{"pkcs1v15crypt-vectors.txt", "Encryption", "Message", "Seed", 300}, RSA_PKCS1_PADDING},
  };
  for (const auto& f : files) {
    const auto cases = labs_cases(f.labs.file, f.labs.terminal);
    EXPECT_EQ(cases.size(), f.labs.examples) << f.labs.file;
    for (const LabsCase& c : cases) {
      const RsaPtr rsa = make_key(c.key);
      const Bytes& message = c.fields.at(f.labs.message);
      Bytes ct(RSA_size(rsa.get()));
      std::size_t ct_len = 0;
      {
        ScopedScriptedRandom random(c.fields.at(f.labs.random));
        ASSERT_TRUE(RSA_encrypt(rsa.get(), &ct_len, ct.data(), ct.size(), message.data(), message.size(), f.padding))
            << f.labs.file << " line " << c.line;
        EXPECT_EQ(random.remaining(), 0u) << f.labs.file << " line " << c.line;
      }
      EXPECT_EQ(encode_hex(ct), encode_hex(c.fields.at(f.labs.terminal))) << f.labs.file << " line " << c.line;
      Bytes pt(ct.size());
      std::size_t pt_len = 0;
      ASSERT_TRUE(RSA_decrypt(rsa.get(), &pt_len, pt.data(), pt.size(), ct.data(), ct.size(), f.padding))
          << f.labs.file << " line " << c.line;
      pt.resize(pt_len);
      EXPECT_EQ(pt, message) << f.labs.file << " line " << c.line;
    }
  }
}

Bytes sign_v15(RSA* rsa, const EVP_MD* md, const Bytes& message) {
  const Bytes digest = digest_of(md, message);
  Bytes sig(RSA_size(rsa));
  unsigned sig_len = 0;
  EXPECT_TRUE(RSA_sign(EVP_MD_type(md), digest.data(), digest.size(), sig.data(), &sig_len, rsa));
  sig.resize(sig_len);
  return sig;
}

bool verify_v15(RSA* rsa, const EVP_MD* md, const Bytes& message, const Bytes& sig) {
  const Bytes digest = digest_of(md, message);
  const bool ok = RSA_verify(EVP_MD_type(md), digest.data(), digest.size(), sig.data(), sig.size(), rsa);
  ERR_clear_error();
  return ok;
}

bool verify_pss(RSA* rsa, const EVP_MD* md, const Bytes& message, const Bytes& sig) {
  const Bytes digest = digest_of(md, message);
  const bool ok = RSA_verify_pss_mgf1(rsa, digest.data(), digest.size(), md, nullptr, -2, sig.data(), sig.size());
  ERR_clear_error();
  return ok;
}

TEST(QizLcRsaOpsPublishedVectors, V15SignaturesMatch) {
  const auto cases = labs_cases("pkcs1v15sign-vectors.txt", "Signature");
  EXPECT_EQ(cases.size(), 300u);
  for (const LabsCase& c : cases) {
    const RsaPtr rsa = make_key(c.key);
    EXPECT_EQ(encode_hex(sign_v15(rsa.get(), EVP_sha1(), c.fields.at("Message to be signed"))),
              encode_hex(c.fields.at("Signature")))
        << "line " << c.line;
  }
}

std::vector<VectorRecord> cavp_records(const std::string& file) {
  auto records = qiz_lc_rsa_testing::load_cavp_records(std::string(kDir) + file);
  EXPECT_TRUE(records) << records.error();
  return records ? std::move(*records) : std::vector<VectorRecord>{};
}

TEST(QizLcRsaOpsPublishedVectors, CavpV15SignaturesMatch) {
  const auto records = cavp_records("FIPS_186-2/SigGen15_186-2.txt");
  for (const CavpSignature& s : cavp_signatures(records)) {
    const RsaPtr rsa = make_key(s.key);
    EXPECT_EQ(encode_hex(sign_v15(rsa.get(), cavp_md(s.record->text("SHAAlg")), s.record->bytes("Msg"))),
              encode_hex(s.record->bytes("S")))
        << "line " << s.record->line;
  }
}

TEST(QizLcRsaOpsPublishedVectors, CavpPssSignaturesMatchWithTheSaltScripted) {
  const auto records = cavp_records("FIPS_186-2/SigGenPSS_186-2.txt");
  for (const CavpSignature& s : cavp_signatures(records)) {
    const RsaPtr rsa = unblinded_key(s.key);
    expect_pss_signature(rsa.get(), cavp_md(s.record->text("SHAAlg")), s.record->bytes("Msg"),
                         s.record->bytes("SaltVal"), s.record->bytes("S"), s.record->line);
  }
}

TEST(QizLcRsaOpsPublishedVectors, CavpSignaturesVerify) {
  const struct {
    const char* file;
    bool (*verify)(RSA*, const EVP_MD*, const Bytes&, const Bytes&);
  } files[] = {{"FIPS_186-2/SigGen15_186-3.rsp", verify_v15}, {"FIPS_186-2/SigGenPSS_186-3.rsp", verify_pss}};
  for (const auto& f : files) {
    const auto records = cavp_records(f.file);
    for (const CavpSignature& s : cavp_signatures(records)) {
      const RsaPtr rsa = make_key({s.key.n, s.key.e, "", "", "", "", "", ""});
      EXPECT_TRUE(f.verify(rsa.get(), cavp_md(s.record->text("SHAAlg")), s.record->bytes("Msg"), s.record->bytes("S")))
          << f.file << " line " << s.record->line;
    }
  }
}

TEST(QizLcRsaOpsPublishedVectors, CavpVerificationVerdictsAgree) {
  const struct {
    const char* file;
    bool (*verify)(RSA*, const EVP_MD*, const Bytes&, const Bytes&);
    bool all_refused;
    std::size_t count;
  } files[] = {{"FIPS_186-2/SigVer15_186-3.rsp", verify_v15, false, 450},
               {"FIPS_186-2/SigVerPSS_186-3.rsp", verify_pss, false, 450},
               {"SigVer15EMTest.txt", verify_v15, true, 150}};
  for (const auto& f : files) {
    const auto records = cavp_records(f.file);
    const auto signatures = cavp_signatures(records);
    EXPECT_EQ(signatures.size(), f.count) << f.file;
    for (const CavpSignature& s : signatures) {
      const RsaPtr rsa = make_key({s.key.n, s.key.e, "", "", "", "", "", ""});
      const bool pass = s.record->text("Result").starts_with("P");
      EXPECT_FALSE(f.all_refused && pass) << f.file << " line " << s.record->line;
      EXPECT_EQ(f.verify(rsa.get(), cavp_md(s.record->text("SHAAlg")), s.record->bytes("Msg"), s.record->bytes("S")),
                pass)
          << f.file << " line " << s.record->line;
    }
  }
}

}  // namespace
