// Fixed DSA keys and owning handles for the DSA tests.
#pragma once

#include <memory>
#include <string>

#include <qiz-lc/dsa.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/tests/ff_testing.hpp"

namespace qiz_lc_dsa_testing {

// DSA_free also frees the numbers in the fields once the last reference goes, so a test may store
// a released BIGNUM in the key and need not free it.
struct DsaFree {
  void operator()(DSA* dsa) const { DSA_free(dsa); }
};
using DsaPtr = std::unique_ptr<DSA, DsaFree>;

// r and s go with the signature in the same way, which lets tests fill them with released numbers.
struct DsaSigFree {
  void operator()(DSA_SIG* sig) const { DSA_SIG_free(sig); }
};
using DsaSigPtr = std::unique_ptr<DSA_SIG, DsaSigFree>;

// The numbers of a key in hex; an empty string leaves the field null.
struct DsaKeyHex {
  // make_dsa puts x into priv_key and y into pub_key. Tests fill the five by position and all are
  // strings, so a change of order would compile and quietly build other keys.
  std::string p, q, g, x, y;
};

// The first keys of the 1024/160 and 2048/256 sections of FIPS 186-3 SigGen.
inline const DsaKeyHex kKey1024 = {
    "a8f9cd201e5e35d892f85f80e4db2599a5676a3b1d4f190330ed3256b26d0e80a0e49a8fffaaad2a24f472d2573241d4"
    "d6d6c7480c80b4c67bb4479c15ada7ea8424d2502fa01472e760241713dab025ae1b02e1703a1435f62ddf4ee4c1b664"
    "066eb22f2e3bf28bb70a2a76e4fd5ebe2d1229681b5b06439ac9c7e9d8bde283",
    "f85f0f83ac4df7ea0cdf8f469bfeeaea14156495",
    "2b3152ff6c62f14622b8f48e59f8af46883b38e79b8c74deeae9df131f8b856e3ad6c8455dab87cc0da8ac973417ce4f"
    "7878557d6cdf40b35b4a0ca3eb310c6a95d68ce284ad4e25ea28591611ee08b8444bd64b25f3f7c572410ddfb39cc728"
    "b9c936f85f419129869929cdb909a6a3a99bbe089216368171bd0ba81de4fe33",
    "c53eae6d45323164c7d07af5715703744a63fc3a",
    "313fd9ebca91574e1c2eebe1517c57e0c21b0209872140c5328761bbb2450b33f1b18b409ce9ab7c4cd8fda3391e8e34"
    "868357c199e16a6b2eba06d6749def791d79e95d3a4d09b24c392ad89dbf100995ae19c01062056bb14bce005e8731ef"
    "de175f95b975089bdcdaea562b32786d96f5a31aedf75364008ad4fffebb970b"
};

// The 256-bit q uses a SHA-256 digest whole, where the 160-bit q of kKey1024 cuts it to 20 bytes.
inline const DsaKeyHex kKey2048 = {
    "a8adb6c0b4cf9588012e5deff1a871d383e0e2a85b5e8e03d814fe13a059705e663230a377bf7323a8fa117100200bfd"
    "5adf857393b0bbd67906c081e585410e38480ead51684dac3a38f7b64c9eb109f19739a4517cd7d5d6291e8af20a3fbf"
    "17336c7bf80ee718ee087e322ee41047dabefbcc34d10b66b644ddb3160a28c0639563d71993a26543eadb7718f317bf"
    "5d9577a6156561b082a10029cd44012b18de6844509fe058ba87980792285f2750969fe89c2cd6498db3545638d5379d"
    "125dccf64e06c1af33a6190841d223da1513333a7c9d78462abaab31b9f96d5f34445ceb6309f2f6d2c8dde06441e879"
    "80d303ef9a1ff007e8be2f0be06cc15f",
    "e71f8567447f42e75f5ef85ca20fe557ab0343d37ed09edc3f6e68604d6b9dfb",
    "5ba24de9607b8998e66ce6c4f812a314c6935842f7ab54cd82b19fa104abfb5d84579a623b2574b37d22ccae9b3e415e"
    "48f5c0f9bcbdff8071d63b9bb956e547af3a8df99e5d3061979652ff96b765cb3ee493643544c75dbe5bb39834531952"
    "a0fb4b0378b3fcbb4c8b5800a5330392a2a04e700bb6ed7e0b85795ea38b1b962741b3f33b9dde2f4ec1354f09e2eb78"
    "e95f037a5804b6171659f88715ce1a9b0cc90c27f35ef2f10ff0c7c7a2bb0154d9b8ebe76a3d764aa879af372f4240de"
    "8347937e5a90cec9f41ff2f26b8da9a94a225d1a913717d73f10397d2183f1ba3b7b45a68f1ff1893caf69a827802f7b"
    "6a48d51da6fbefb64fd9a6c5b75c4561",
    "446969025446247f84fdea74d02d7dd13672b2deb7c085be11111441955a377b",
    "5a55dceddd1134ee5f11ed85deb4d634a3643f5f36dc3a70689256469a0b651ad22880f14ab85719434f9c0e407e60ea"
    "420e2a0cd29422c4899c416359dbb1e592456f2b3cce233259c117542fd05f31ea25b015d9121c890b90e0bad033be13"
    "68d229985aac7226d1c8c2eab325ef3b2cd59d3b9f7de7dbc94af1a9339eb430ca36c26c46ecfa6c5481711496f624e1"
    "88ad7540ef5df26f8efacb820bd17a1f618acb50c9bc197d4cb7ccac45d824a3bf795c234b556b06aeb9291734532520"
    "84003f69fe98045fe74002ba658f93475622f76791d9b2623d1b5fff2cc16844746efd2d30a6a8134bfc4c8cc80a4610"
    "7901fb973c28fc553130f3286c1489da"
};

// Writes the fields directly and checks nothing, which lets tests build keys that dsa_check_key
// must refuse. The Montgomery contexts are not touched here; they come with the first use.
inline DsaPtr make_dsa(const DsaKeyHex& key) {
  DsaPtr dsa(DSA_new());
  // release() passes ownership to the DSA object. Without it the temporary handle would free the
  // number at the end of the statement and leave a dangling field.
  dsa->p = qiz_lc_ff_testing::hex_bn(key.p).release();
  dsa->q = qiz_lc_ff_testing::hex_bn(key.q).release();
  dsa->g = qiz_lc_ff_testing::hex_bn(key.g).release();
  // A null priv_key or pub_key is a permitted state, that of a public key or of bare parameters;
  // signing or verifying then reports the missing one.
  dsa->priv_key = qiz_lc_ff_testing::hex_bn(key.x).release();
  dsa->pub_key = qiz_lc_ff_testing::hex_bn(key.y).release();
  return dsa;
}

}  // namespace qiz_lc_dsa_testing
