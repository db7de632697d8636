// Runs AES, GHASH, Poly1305, AES-GCM and ChaCha20-Poly1305 seal and open,
// and each area's routines meant for secrets (one <area>_check.cpp each:
// big numbers, Curve25519, DH, DSA, prime curves, ML-DSA, ML-KEM), with every secret (key, hash
// key, plaintext, tag) marked undefined for valgrind's memcheck, which then
// reports any branch or memory address that depends on one. Only the 1/0
// result of a tag comparison is declassified, by the library itself.
// "control" runs a plain memcmp of a tag instead: memcheck must report it,
// showing that the check can see a leak.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include <qiz-lc/aead.h>
#include <qiz-lc/aes.h>
#include <qiz-lc/poly1305.h>

#include "crypto/qiz-lc/crypto/fipsmodule/gcm/internal.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace {

using qiz_lc_constant_time::public_now;
using qiz_lc_constant_time::secret;

int failures = 0;

void expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "constant-time check: %s\n", what);
    ++failures;
  }
}

void check_aes() {
  std::uint8_t key[32] = {1, 2, 3};
  std::uint8_t block[16] = {4, 5, 6};
  secret(key);
  secret(block);
  for (unsigned bits : {128u, 192u, 256u}) {
    AES_KEY schedule;
    AES_set_encrypt_key(key, bits, &schedule);
    std::uint8_t out[16];
    AES_encrypt(block, out, &schedule);
    AES_set_decrypt_key(key, bits, &schedule);
    std::uint8_t back[16];
    AES_decrypt(out, back, &schedule);
    public_now(back);
    public_now(block);
    expect(std::memcmp(back, block, sizeof back) == 0, "AES round trip");
    secret(block);
  }
}

void check_ghash() {
  std::uint64_t h[2] = {0x66e94bd4ef8a2c3b, 0x884cfa59ca342b2e};
  std::uint8_t xi[16] = {};
  std::uint8_t data[64] = {7};
  secret(h);
  secret(data);
  qiz::lc::gcm::u128 table[qiz::lc::gcm::kHtableEntries];
  qiz::lc::gcm::gcm_init_nohw(table, h);
  qiz::lc::gcm::gcm_ghash_nohw(xi, table, data, sizeof data);
  qiz::lc::gcm::gcm_gmult_nohw(xi, table);
}

void check_poly1305() {
  std::uint8_t key[32] = {13, 14};
  std::uint8_t message[45] = {15};
  secret(key);
  secret(message);
  poly1305_state state;
  CRYPTO_poly1305_init(&state, key);
  CRYPTO_poly1305_update(&state, message, 7);
  CRYPTO_poly1305_update(&state, message + 7, sizeof message - 7);
  std::uint8_t mac[16];
  CRYPTO_poly1305_finish(&state, mac);
}

void check_aead() {
  for (const EVP_AEAD* aead : {EVP_aead_aes_128_gcm(), EVP_aead_aes_256_gcm(), EVP_aead_chacha20_poly1305()}) {
    std::uint8_t key[32] = {8, 9};
    const std::uint8_t nonce[12] = {10};
    const std::uint8_t ad[5] = {11};
    std::uint8_t plaintext[100] = {12};
    secret(key);
    secret(plaintext);
    EVP_AEAD_CTX ctx;
    EVP_AEAD_CTX_zero(&ctx);
    const std::size_t key_len = aead == EVP_aead_aes_128_gcm() ? 16 : 32;
    expect(EVP_AEAD_CTX_init(&ctx, aead, key, key_len, 0) == 1, "init");
    std::uint8_t sealed[sizeof plaintext + 16];
    std::size_t sealed_len = 0;
    expect(EVP_AEAD_CTX_seal(&ctx, sealed, &sealed_len, sizeof sealed, nonce, sizeof nonce, plaintext,
                             sizeof plaintext, ad, sizeof ad) == 1,
           "seal");
    std::uint8_t opened[sizeof sealed];
    std::size_t opened_len = 0;
    expect(EVP_AEAD_CTX_open(&ctx, opened, &opened_len, sizeof opened, nonce, sizeof nonce, sealed, sealed_len, ad,
                             sizeof ad) == 1,
           "open");
    sealed[sealed_len - 1] ^= 1;  // still secret: a forged tag
    expect(EVP_AEAD_CTX_open(&ctx, opened, &opened_len, sizeof opened, nonce, sizeof nonce, sealed, sealed_len, ad,
                             sizeof ad) == 0,
           "open of a forged tag");
    EVP_AEAD_CTX_cleanup(&ctx);
  }
}

// What the library must never do: compare a secret tag with memcmp and
// branch on the result.
int control() {
  std::uint8_t tag[16] = {1};
  std::uint8_t expected[16] = {1};
  secret(tag);
  return std::memcmp(tag, expected, sizeof tag) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "control") {
    return control();
  }
  check_aes();
  check_ghash();
  check_poly1305();
  check_aead();
  qiz_lc_constant_time::check_bn();
  qiz_lc_constant_time::check_curve25519();
  qiz_lc_constant_time::check_dh();
  qiz_lc_constant_time::check_dsa();
  qiz_lc_constant_time::check_ec();
  qiz_lc_constant_time::check_mldsa();
  qiz_lc_constant_time::check_mlkem();
  qiz_lc_constant_time::check_rsa();
  return failures == 0 ? 0 : 1;
}
