// GMP values made from big numbers, and the checks the differential tests
// share.
#pragma once

#include <gmp.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace qiz_lc_bn_testing {

class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  explicit Mpz(const BIGNUM* bn) : Mpz() {
    mpz_import(value_, static_cast<std::size_t>(bn->width), -1, sizeof(BN_ULONG), 0, 0, bn->d);
    if (bn->neg) {
      mpz_neg(value_, value_);
    }
  }
  ~Mpz() { mpz_clear(value_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;

  mpz_ptr get() { return value_; }
  mpz_srcptr get() const { return value_; }

  // The magnitude at exactly num words.
  Words words(std::size_t num) const {
    Words out(num + mpz_size(value_));
    std::size_t count = 0;
    mpz_export(out.data(), &count, -1, sizeof(BN_ULONG), 0, 0, value_);
    out.resize(num);
    return out;
  }

 private:
  mpz_t value_;
};

inline std::string hex(const Mpz& z) {
  std::string out(mpz_sizeinbase(z.get(), 16) + 2, '\0');
  mpz_get_str(out.data(), 16, z.get());
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Equal value, minimal width, and zero never negative.
inline ::testing::AssertionResult trimmed_equals(const BIGNUM* got, const Mpz& want) {
  const Mpz as_mpz(got);
  if (mpz_cmp(as_mpz.get(), want.get()) != 0) {
    return ::testing::AssertionFailure() << "value " << hex(as_mpz) << " expected " << hex(want);
  }
  if (got->width != qiz::lc::bn::bn_minimal_width(got) || (got->width == 0 && got->neg)) {
    return ::testing::AssertionFailure() << "not trimmed: width " << got->width;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qiz_lc_bn_testing
