// The ML-DSA parameter records, filled once on first lookup, the key object
// and its raw setters.
#include <memory>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/pqdsa.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/ml_dsa.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/pqdsa/methods.hpp"

namespace {

namespace mldsa = qiz::lc::mldsa;
namespace pqdsa = qiz::lc::pqdsa;

// 2.16.840.1.101.3.4.3.17, .18 and .19.
constexpr std::uint8_t kOidBytes = 9;
// The records point at these arrays without copying, so they need static storage.
const std::uint8_t kMldsa44Oid[kOidBytes] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
const std::uint8_t kMldsa65Oid[kOidBytes] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
const std::uint8_t kMldsa87Oid[kOidBytes] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};
// Named arrays are needed here because a string literal cannot be a template argument.
const char kMldsa44Name[] = "MLDSA44";
const char kMldsa65Name[] = "MLDSA65";
const char kMldsa87Name[] = "MLDSA87";

// One set's record and method table, each filled under its own once-guard
// and read-only afterwards.
template <typename P, int Nid, const std::uint8_t* Oid, const char* Name, void (*FillMethod)(PQDSA_METHOD&)>
struct Registration {
  // Every instantiation has its own four statics. They live as long as the program, so a pointer
  // from get() never needs freeing and stays the same across calls.
  static inline PQDSA record{};
  static inline PQDSA_METHOD method{};
  static inline CRYPTO_once_t record_once = CRYPTO_ONCE_INIT;
  // A separate guard is needed because fill_record already runs inside record_once; entering that
  // same guard again from there could deadlock.
  static inline CRYPTO_once_t method_once = CRYPTO_ONCE_INIT;

  // CRYPTO_once takes a function without arguments, so this binds FillMethod to the static table.
  static void fill_method() { FillMethod(method); }

  static void fill_record() {
    using S = mldsa::Sizes<P>;
    // The table is filled before the record points at it, so whoever obtains the record through
    // get() sees both complete.
    CRYPTO_once(&method_once, fill_method);
    record.nid = Nid;
    record.oid = Oid;
    record.oid_len = kOidBytes;
    record.comment = Name;
    record.public_key_len = S::kPublicKey;
    record.private_key_len = S::kPrivateKey;
    record.signature_len = S::kSignature;
    record.keygen_seed_len = mldsa::kSeedBytes;
    record.sign_seed_len = mldsa::kRndBytes;
    record.mu_len = mldsa::kMuBytes;
    record.method = &method;
  }

  // Goes through the guard on every call: the first caller fills the record, and concurrent
  // callers wait until it is done.
  static const PQDSA* get() {
    CRYPTO_once(&record_once, fill_record);
    return &record;
  }
};

using Mldsa44 = Registration<mldsa::MlDsa44, NID_MLDSA44, kMldsa44Oid, kMldsa44Name, pqdsa::fill_mldsa44_method>;
using Mldsa65 = Registration<mldsa::MlDsa65, NID_MLDSA65, kMldsa65Oid, kMldsa65Name, pqdsa::fill_mldsa65_method>;
using Mldsa87 = Registration<mldsa::MlDsa87, NID_MLDSA87, kMldsa87Oid, kMldsa87Name, pqdsa::fill_mldsa87_method>;

// Lets the setters return early at any check while their temporary buffers are released with the
// matching OPENSSL_free.
struct FreeBuffer {
  void operator()(std::uint8_t* buffer) const { OPENSSL_free(buffer); }
};
using Buffer = std::unique_ptr<std::uint8_t, FreeBuffer>;

// The bytes are uninitialised and the result is null when the allocation fails, so callers test it
// before use.
Buffer allocate(std::size_t len) { return Buffer(static_cast<std::uint8_t*>(OPENSSL_malloc(len))); }

// Copies without advancing the CBS, so the caller's view is unchanged after a setter returns. A
// failed copy gives null.
Buffer copy_of(const CBS* bytes) {
  return Buffer(static_cast<std::uint8_t*>(OPENSSL_memdup(CBS_data(bytes), CBS_len(bytes))));
}

// Pushes the error itself, so callers only return 0. Lengths must match exactly; longer input is
// not truncated.
bool has_length(const CBS* bytes, std::size_t expected) {
  if (CBS_len(bytes) != expected) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_INVALID_BUFFER_SIZE);
    return false;
  }
  return true;
}

// Replaces all three buffers at once, after every check has passed.
void install(PQDSA_KEY* key, Buffer public_key, Buffer private_key, Buffer seed) {
  // Takes ownership of the three buffers, and a null one clears its field. Nothing between the
  // frees and the assignments can fail, so the key is not left with dangling pointers.
  OPENSSL_free(key->public_key);
  OPENSSL_free(key->private_key);
  OPENSSL_free(key->seed);
  key->public_key = public_key.release();
  key->private_key = private_key.release();
  key->seed = seed.release();
}

}  // namespace

// Only the requested set is filled in. An unknown number gives null without an entry on the error
// queue.
const PQDSA* PQDSA_find_dsa_by_nid(int nid) {
  switch (nid) {
    case NID_MLDSA44:
      return Mldsa44::get();
    case NID_MLDSA65:
      return Mldsa65::get();
    case NID_MLDSA87:
      return Mldsa87::get();
    default:
      return nullptr;
  }
}

// Zeroed memory makes all the pointers null, so the key can be freed or initialised at once. The
// setters read key->pqdsa, so PQDSA_KEY_init has to run before them.
PQDSA_KEY* PQDSA_KEY_new(void) { return static_cast<PQDSA_KEY*>(OPENSSL_zalloc(sizeof(PQDSA_KEY))); }

// Leaves zero-filled buffers of the set's sizes, so a non-null pointer after this call does not
// mean that a key was loaded. The key is changed only once all three allocations have succeeded.
int PQDSA_KEY_init(PQDSA_KEY* key, const PQDSA* pqdsa) {
  Buffer public_key(static_cast<std::uint8_t*>(OPENSSL_zalloc(pqdsa->public_key_len)));
  Buffer private_key(static_cast<std::uint8_t*>(OPENSSL_zalloc(pqdsa->private_key_len)));
  Buffer seed(static_cast<std::uint8_t*>(OPENSSL_zalloc(pqdsa->keygen_seed_len)));
  if (!public_key || !private_key || !seed) {
    return 0;
  }
  key->pqdsa = pqdsa;
  install(key, std::move(public_key), std::move(private_key), std::move(seed));
  return 1;
}

void PQDSA_KEY_free(PQDSA_KEY* key) {
  if (key == nullptr) {
    return;
  }
  // Three nulls free the buffers and clear the fields before the key itself goes.
  install(key, nullptr, nullptr, nullptr);
  OPENSSL_free(key);
}

// Checks only the length; the contents are not decoded. The private key and seed stay as they are.
int PQDSA_KEY_set_raw_public_key(PQDSA_KEY* key, CBS* public_key) {
  if (!has_length(public_key, key->pqdsa->public_key_len)) {
    return 0;
  }
  // Copy first: a failed copy leaves the key as it was.
  Buffer copy = copy_of(public_key);
  if (!copy) {
    return 0;
  }
  OPENSSL_free(key->public_key);
  key->public_key = copy.release();
  return 1;
}

// Works in temporary buffers until the keys exist, so a wrong length, a failed allocation or a
// failed generation leaves the key as it was.
int PQDSA_KEY_set_raw_keypair_from_seed(PQDSA_KEY* key, CBS* seed) {
  const PQDSA* set = key->pqdsa;
  if (!has_length(seed, set->keygen_seed_len)) {
    return 0;
  }
  Buffer public_key = allocate(set->public_key_len);
  Buffer private_key = allocate(set->private_key_len);
  Buffer seed_copy = copy_of(seed);
  if (!public_key || !private_key || !seed_copy) {
    return 0;
  }
  if (!set->method->generate_from_seed(public_key.get(), private_key.get(), seed_copy.get())) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  install(key, std::move(public_key), std::move(private_key), std::move(seed_copy));
  return 1;
}

// The public key is computed from the private key given, so the two always belong together. That
// derivation can refuse the input, in which case the old key stays.
int PQDSA_KEY_set_raw_private_key(PQDSA_KEY* key, CBS* private_key) {
  const PQDSA* set = key->pqdsa;
  if (!has_length(private_key, set->private_key_len)) {
    return 0;
  }
  Buffer private_copy = copy_of(private_key);
  Buffer public_key = allocate(set->public_key_len);
  if (!private_copy || !public_key) {
    return 0;
  }
  if (!set->method->public_from_private(public_key.get(), private_copy.get())) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  // A seed cannot be recovered from an expanded private key, so the null drops any earlier seed,
  // which would belong to another key.
  install(key, std::move(public_key), std::move(private_copy), nullptr);
  return 1;
}

// Accepts the pair only if the public key generated from the seed equals the one derived from the
// private key. Any failure leaves the key unchanged.
int PQDSA_KEY_set_raw_keypair_from_seed_and_key(PQDSA_KEY* key, CBS* seed, CBS* private_key) {
  const PQDSA* set = key->pqdsa;
  if (!has_length(seed, set->keygen_seed_len) || !has_length(private_key, set->private_key_len)) {
    return 0;
  }
  Buffer seed_public_key = allocate(set->public_key_len);
  // Needed only because generate_from_seed writes both halves; it is released on return without
  // being installed.
  Buffer seed_private_key = allocate(set->private_key_len);
  Buffer public_key = allocate(set->public_key_len);
  Buffer private_copy = copy_of(private_key);
  Buffer seed_copy = copy_of(seed);
  if (!seed_public_key || !seed_private_key || !public_key || !private_copy || !seed_copy) {
    return 0;
  }
  // Only the public keys are compared: the key keeps the private key given.
  if (!set->method->generate_from_seed(seed_public_key.get(), seed_private_key.get(), seed_copy.get()) ||
      !set->method->public_from_private(public_key.get(), private_copy.get()) ||
      CRYPTO_memcmp(seed_public_key.get(), public_key.get(), set->public_key_len) != 0) {
    OPENSSL_PUT_ERROR(EVP, EVP_R_DECODE_ERROR);
    return 0;
  }
  install(key, std::move(public_key), std::move(private_copy), std::move(seed_copy));
  return 1;
}
