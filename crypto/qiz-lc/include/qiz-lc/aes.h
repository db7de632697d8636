// The AES block cipher (FIPS 197) for 128-, 192- and 256-bit keys. Every
// operation picks its back end from OPENSSL_armcap at the moment of the call,
// so a schedule must be used while the word that built it is in force.
#ifndef QIZ_LC_AES_H
#define QIZ_LC_AES_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

#define AES_ENCRYPT 1
#define AES_DECRYPT 0

#define AES_MAXNR 14
#define AES_BLOCK_SIZE 16

typedef struct aes_key_st {
  uint32_t rd_key[4 * (AES_MAXNR + 1)];  // in the building back end's own form
  unsigned rounds;
} AES_KEY;

// 0 on success, -2 unless bits is 128, 192 or 256 (and then key is untouched).
int AES_set_encrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey) QIZ_LC_SYMBOL(AES_set_encrypt_key);
int AES_set_decrypt_key(const uint8_t *key, unsigned bits, AES_KEY *aeskey) QIZ_LC_SYMBOL(AES_set_decrypt_key);

// One block; in and out may be the same buffer.
void AES_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) QIZ_LC_SYMBOL(AES_encrypt);
void AES_decrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key) QIZ_LC_SYMBOL(AES_decrypt);

// One block in the direction enc (AES_ENCRYPT or AES_DECRYPT); anything else
// aborts.
void AES_ecb_encrypt(const uint8_t *in, uint8_t *out, const AES_KEY *key, const int enc) QIZ_LC_SYMBOL(AES_ecb_encrypt);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_AES_H
