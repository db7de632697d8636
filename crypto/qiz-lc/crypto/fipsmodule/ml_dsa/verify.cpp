// Verification: FIPS 204's Verify_internal, and pure-mode verification with
// a context over it.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/hints.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/message.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ml_dsa.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mldsa {

namespace {

template <typename P>
struct VerifyingState {
  std::uint8_t mu[kMuBytes];
  std::uint8_t tr[kTrBytes];
  std::uint8_t c_tilde[P::kCTildeBytes];
  std::uint8_t w1_encoding[P::kK * kW1Bytes<P::kGamma2>];
  Poly matrix[P::kK * P::kL];
  Poly z_hat[P::kL];
  Poly c_hat;
  Poly w;
  Poly t1;
  Poly hint;
};

// All but the final comparison; false for a malformed signature.
template <typename P>
bool recompute_c_tilde(VerifyingState<P>& st, const std::uint8_t* signature, const std::uint8_t* message,
                       std::size_t message_len, const std::uint8_t* prefix, std::size_t prefix_len,
                       const std::uint8_t* public_key, bool external_mu) {
  using S = Sizes<P>;
  int too_large = 0;
  for (int j = 0; j < P::kL; ++j) {
    unpack_z<P::kGamma1>(st.z_hat[j], signature + S::kZOffset + j * kZBytes<P::kGamma1>);
    too_large |= check_norm(st.z_hat[j], P::kGamma1 - P::kBeta);
  }
  if (too_large != 0) {
    return false;
  }
  if (external_mu) {
    std::memcpy(st.mu, message, kMuBytes);
  } else {
    SHAKE256(public_key, S::kPublicKey, st.tr, kTrBytes);
    message_representative(st.mu, st.tr, prefix, prefix_len, message, message_len);
  }
  for (int j = 0; j < P::kL; ++j) {
    ntt(st.z_hat[j]);
  }
  expand_a<P>(st.matrix, public_key);
  sample_in_ball<P>(st.c_hat, signature);
  ntt(st.c_hat);

  const std::uint8_t* hints = signature + S::kHintOffset;
  for (int i = 0; i < P::kK; ++i) {
    pointwise_acc<P::kL>(st.w, &st.matrix[i * P::kL], st.z_hat);
    unpack_t1(st.t1, public_key + 32 + i * kT1Bytes);
    for (std::int32_t& c : st.t1.coeffs) {
      c <<= kD;
    }
    ntt(st.t1);
    pointwise_montgomery(st.t1, st.c_hat);
    subtract(st.w, st.t1);
    reduce32(st.w);
    invntt(st.w);
    caddq(st.w);
    if (!unpack_hint_row<P>(st.hint, hints, i)) {
      return false;
    }
    use_hint<P::kGamma2>(st.w, st.hint);
    pack_w1<P::kGamma2>(st.w1_encoding + i * kW1Bytes<P::kGamma2>, st.w);
  }
  KECCAK1600_CTX ctx;
  SHAKE_Init(&ctx, SHAKE256_BLOCKSIZE);
  SHAKE_Absorb(&ctx, st.mu, kMuBytes);
  SHAKE_Absorb(&ctx, st.w1_encoding, sizeof st.w1_encoding);
  SHAKE_Squeeze(st.c_tilde, &ctx, P::kCTildeBytes);
  return true;
}

}  // namespace

template <typename P>
int verify_internal(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                    const std::uint8_t* prefix, std::size_t prefix_len, const std::uint8_t* public_key,
                    bool external_mu) {
  VerifyingState<P> st;
  const bool matches =
      recompute_c_tilde<P>(st, signature, message, message_len, prefix, prefix_len, public_key, external_mu) &&
      CRYPTO_memcmp(st.c_tilde, signature, P::kCTildeBytes) == 0;
  OPENSSL_cleanse(&st, sizeof st);
  return matches ? 0 : kSignatureInvalid;
}

template <typename P>
int verify_message(const std::uint8_t* signature, const std::uint8_t* message, std::size_t message_len,
                   const std::uint8_t* context, std::size_t context_len, const std::uint8_t* public_key) {
  ContextPrefix prefix;
  if (!make_context_prefix(prefix, context, context_len)) {
    return kContextTooLong;
  }
  const int status = verify_internal<P>(signature, message, message_len, prefix.bytes, prefix.len, public_key, false);
  OPENSSL_cleanse(&prefix, sizeof prefix);
  return status;
}

#define QIZ_LC_MLDSA_VERIFY(P)                                                                                \
  template int verify_internal<P>(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*, \
                                  std::size_t, const std::uint8_t*, bool);                                    \
  template int verify_message<P>(const std::uint8_t*, const std::uint8_t*, std::size_t, const std::uint8_t*,  \
                                 std::size_t, const std::uint8_t*);
QIZ_LC_MLDSA_VERIFY(MlDsa44)
QIZ_LC_MLDSA_VERIFY(MlDsa65)
QIZ_LC_MLDSA_VERIFY(MlDsa87)
#undef QIZ_LC_MLDSA_VERIFY

}  // namespace qiz::lc::mldsa
