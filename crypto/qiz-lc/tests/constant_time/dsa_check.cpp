// DSA signing with the private key and the nonce marked undefined; the
// nonce comes through the scripted random source.
#include <cstdint>
#include <vector>

#include <qiz-lc/dsa.h>

#include "crypto/qiz-lc/crypto/dsa/internal.hpp"
#include "crypto/qiz-lc/crypto/dsa/tests/dsa_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/testing/seams/scripted_source.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {

void check_dsa() {
  const qiz_lc_dsa_testing::DsaPtr dsa = qiz_lc_dsa_testing::make_dsa(qiz_lc_dsa_testing::kKey2048);
  const BIGNUM* x = dsa->priv_key;
  secret_bytes(x->d, sizeof(BN_ULONG) * static_cast<std::size_t>(x->width));
  // A nonce of 0x11 bytes, below q, drawn as four words.
  qiz::lc::rand::ScriptedSource nonce;
  nonce.script.assign(32, 0x11);
  secret_bytes(nonce.script.data(), nonce.script.size());
  qiz::lc::rand::ScriptedSource* previous = qiz::lc::rand::set_thread_scripted_source(&nonce);
  const uint8_t digest[32] = {7};
  DSA_SIG_free(DSA_do_sign(digest, sizeof digest, dsa.get()));
  qiz::lc::rand::set_thread_scripted_source(previous);
}

}  // namespace qiz_lc_constant_time
