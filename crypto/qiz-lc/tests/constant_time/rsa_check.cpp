// The RSA routines that see secrets: the type 2 and OAEP decryption checks on
// secret blocks (valid and malformed; only the verdict and the message length
// are declassified), and the private transform on a secret input with every
// private number undefined from before the key's first use (only the word
// lengths of p and q and the public-key check's verdict come out).
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <qiz-lc/digest.h>
#include <qiz-lc/rsa.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_testing.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {
namespace {

constexpr std::size_t kBlockLen = 128;

void check_type2() {
  uint8_t block[kBlockLen];
  std::memset(block, 0x5a, sizeof block);
  block[0] = 0x00;
  block[1] = 0x02;
  block[100] = 0x00;
  for (const uint8_t second : {0x02, 0x01}) {
    block[1] = second;
    uint8_t out[kBlockLen];
    std::size_t out_len = 0;
    secret(block);
    RSA_padding_check_PKCS1_type_2(out, &out_len, sizeof out, block, sizeof block);
    public_now(block);
  }
}

void check_oaep() {
  const uint8_t message[16] = {1, 2, 3};
  uint8_t block[kBlockLen];
  RSA_padding_add_PKCS1_OAEP_mgf1(block, sizeof block, message, sizeof message, nullptr, 0, nullptr, nullptr);
  for (const uint8_t flip : {0x00, 0x01}) {
    block[kBlockLen - 1] ^= flip;
    uint8_t out[kBlockLen];
    std::size_t out_len = 0;
    secret(block);
    RSA_padding_check_PKCS1_OAEP_mgf1(out, &out_len, sizeof out, block, sizeof block, nullptr, 0, nullptr, nullptr);
    public_now(block);
  }
}

void secret_number(const BIGNUM* bn) { secret_bytes(bn->d, sizeof(BN_ULONG) * static_cast<std::size_t>(bn->width)); }

// The private transform on a secret input, through the CRT and with d alone,
// with the key's private numbers secret from before its first use: the
// freeze derives everything else from them, revealing only the word lengths
// of p and q.
void check_transform() {
  using qiz_lc_rsa_testing::kKey1024;
  const qiz_lc_rsa_testing::RsaPtr crt = qiz_lc_rsa_testing::make_key(kKey1024);
  const qiz_lc_rsa_testing::RsaPtr plain =
      qiz_lc_rsa_testing::make_key({kKey1024.n, kKey1024.e, kKey1024.d, "", "", "", "", ""});
  for (const BIGNUM* bn : {crt->d, crt->p, crt->q, crt->dmp1, crt->dmq1, crt->iqmp, plain->d}) {
    secret_number(bn);
  }
  for (RSA* rsa : {crt.get(), plain.get()}) {
    uint8_t in[kBlockLen];
    std::memset(in, 0x3c, sizeof in);
    uint8_t out[kBlockLen];
    secret(in);
    rsa_default_private_transform(rsa, out, in, sizeof in);
  }
}

}  // namespace

void check_rsa() {
  check_type2();
  check_oaep();
  check_transform();
}

}  // namespace qiz_lc_constant_time
