// Owning holders for the crypto library's objects, so that every path out of
// a bindings call releases what it made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <qiz-lc/bn.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/digest.h>
#include <qiz-lc/ec.h>
#include <qiz-lc/ec_key.h>
#include <qiz-lc/ecdsa.h>
#include <qiz-lc/evp.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/rsa.h>

#include "crypto/bindings/fatal.hpp"

namespace kelvo::crypto::bindings::c {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* object) const { Free(object); }
};

inline void free_bytes(std::uint8_t* bytes) { OPENSSL_free(bytes); }

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Rsa = std::unique_ptr<RSA, Deleter<RSA, RSA_free>>;
using EcKey = std::unique_ptr<EC_KEY, Deleter<EC_KEY, EC_KEY_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
// A buffer the library allocated; OPENSSL_free overwrites it on release.
using Bytes = std::unique_ptr<std::uint8_t, Deleter<std::uint8_t, free_bytes>>;

// A digest context embedded by value, cleaned up however the call ends.
class MdCtx {
 public:
  MdCtx() { EVP_MD_CTX_init(&ctx_); }
  ~MdCtx() { EVP_MD_CTX_cleanup(&ctx_); }
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;

  EVP_MD_CTX* get() { return &ctx_; }

 private:
  EVP_MD_CTX ctx_;
};

// A byte builder cleaned up unless finished.
class Cbb {
 public:
  Cbb() { CBB_zero(&cbb_); }
  ~Cbb() { CBB_cleanup(&cbb_); }
  Cbb(const Cbb&) = delete;
  Cbb& operator=(const Cbb&) = delete;

  CBB* get() { return &cbb_; }

 private:
  CBB cbb_;
};

// A second reference to the key object, held for its public half.
inline Pkey second_reference(EVP_PKEY* pkey) {
  if (EVP_PKEY_up_ref(pkey) != 1) {
    fatal("infallible QIZ-LC function");
  }
  return Pkey(pkey);
}

inline CBS cbs_of(std::span<const std::uint8_t> bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  return cbs;
}

}  // namespace kelvo::crypto::bindings::c
