// The method slots: length checks and 1/0 results around the ML-DSA core.
#include "crypto/qiz-lc/crypto/fipsmodule/pqdsa/methods.hpp"

#include <cstdlib>

#include <qiz-lc/mem.h>
#include <qiz-lc/rand.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ml_dsa.hpp"

namespace qiz::lc::pqdsa {

namespace {

namespace mldsa = qiz::lc::mldsa;

// A failing generator ends the process, so callers use the bytes without a check and a 0 from a
// slot never stands for missing randomness.
void random_bytes_or_abort(std::uint8_t* out, std::size_t len) {
  if (RAND_bytes(out, len) != 1) {
    std::abort();
  }
}

// Instantiated once per parameter set. The functions are static so that their addresses fit the
// plain function pointers of PQDSA_METHOD. The core reports success as 0, and each slot turns that
// into 1.
template <typename P>
struct Slots {
  using S = mldsa::Sizes<P>;

  static int generate_from_seed(std::uint8_t* public_key, std::uint8_t* private_key, const std::uint8_t* seed) {
    return mldsa::keygen_internal<P>(public_key, private_key, seed) == 0;
  }

  // The seed goes straight into the caller's buffer, which must hold kSeedBytes, and the keys are
  // then derived from it. Passing that seed to generate_from_seed later rebuilds the same pair.
  static int generate(std::uint8_t* public_key, std::uint8_t* private_key, std::uint8_t* seed_out) {
    random_bytes_or_abort(seed_out, mldsa::kSeedBytes);
    return generate_from_seed(public_key, private_key, seed_out);
  }

  // signature_len is an output only: its incoming value is not read, so the caller must provide
  // room for S::kSignature bytes. A failure sets it to 0.
  static int sign_with_context(const std::uint8_t* private_key, std::uint8_t* signature, std::size_t* signature_len,
                               const std::uint8_t* message, std::size_t message_len, const std::uint8_t* context,
                               std::size_t context_len) {
    const bool ok = mldsa::sign_message<P>(signature, message, message_len, context, context_len, private_key) == 0;
    *signature_len = ok ? S::kSignature : 0;
    return ok;
  }

  static int sign_external_mu(const std::uint8_t* private_key, std::uint8_t* signature, std::size_t* signature_len,
                              const std::uint8_t* mu, std::size_t mu_len) {
    *signature_len = 0;
    // The length is checked before any randomness is drawn. signature_len is already 0 by then, so
    // this early return also leaves it defined.
    if (mu_len != mldsa::kMuBytes) {
      return 0;
    }
    std::uint8_t rnd[mldsa::kRndBytes];
    random_bytes_or_abort(rnd, sizeof rnd);
    // The null, zero-length pair and the final true have to match the call in verify_external_mu,
    // or signatures made here would not verify there.
    const bool ok = mldsa::sign_internal<P>(signature, mu, mu_len, nullptr, 0, rnd, private_key, true) == 0;
    // Wiped before the result is looked at, so the random bytes leave the stack on failure as well
    // as on success.
    OPENSSL_cleanse(rnd, sizeof rnd);
    if (ok) {
      *signature_len = S::kSignature;
    }
    return ok;
  }

  static int verify_with_context(const std::uint8_t* public_key, const std::uint8_t* signature,
                                 std::size_t signature_len, const std::uint8_t* message, std::size_t message_len,
                                 const std::uint8_t* context, std::size_t context_len) {
    // The length comparison comes first and short-circuits, so a signature of the wrong size is
    // refused before any of the pointers is read.
    return signature_len == S::kSignature &&
           mldsa::verify_message<P>(signature, message, message_len, context, context_len, public_key) == 0;
  }

  // Both lengths must be exact before the core runs; a mu of 63 bytes gives 0 just as a failed
  // verification does.
  static int verify_external_mu(const std::uint8_t* public_key, const std::uint8_t* signature,
                                std::size_t signature_len, const std::uint8_t* mu, std::size_t mu_len) {
    return signature_len == S::kSignature && mu_len == mldsa::kMuBytes &&
           mldsa::verify_internal<P>(signature, mu, mu_len, nullptr, 0, public_key, true) == 0;
  }

  static int public_from_private(std::uint8_t* public_key, const std::uint8_t* private_key) {
    return mldsa::public_from_private<P>(public_key, private_key) == 0;
  }

  // The one place that ties slots to functions. A slot added to PQDSA_METHOD needs a line here,
  // otherwise it keeps the value the table had before.
  static void fill(PQDSA_METHOD& method) {
    method.generate = generate;
    method.generate_from_seed = generate_from_seed;
    method.sign_with_context = sign_with_context;
    method.sign_external_mu = sign_external_mu;
    method.verify_with_context = verify_with_context;
    method.verify_external_mu = verify_external_mu;
    method.public_from_private = public_from_private;
  }
};

}  // namespace

// These plain functions have external linkage, so the lookup code can name them as template
// arguments without seeing Slots or the core's templates.
void fill_mldsa44_method(PQDSA_METHOD& method) { Slots<mldsa::MlDsa44>::fill(method); }
void fill_mldsa65_method(PQDSA_METHOD& method) { Slots<mldsa::MlDsa65>::fill(method); }
void fill_mldsa87_method(PQDSA_METHOD& method) { Slots<mldsa::MlDsa87>::fill(method); }

}  // namespace qiz::lc::pqdsa
