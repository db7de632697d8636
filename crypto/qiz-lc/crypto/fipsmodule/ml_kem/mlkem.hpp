// ML-KEM-512, -768 and -1024 (FIPS 203 ML-KEM.KeyGen_internal,
// Encaps_internal and Decaps_internal with the K-PKE routines under them),
// including the input checks of FIPS 203 section 7. Every routine works on
// caller buffers of the set's exact lengths and its own stack, and wipes
// every secret intermediate before it returns.
//
// Status: 0 on success; -4 when an encapsulation key fails the modulus
// check; -5 when a decapsulation key's stored H(ek) does not match; 1 from
// key generation when an output is null or its capacity short (nothing
// written then). A ciphertext that does not re-encrypt to itself is not an
// error: decapsulation returns 0 with the implicit-rejection secret.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiz::lc::mlkem {

inline constexpr int kModulusCheckFailed = -4;
inline constexpr int kHashCheckFailed = -5;

#define QIZ_LC_MLKEM_DECLARE_SET(set)                                                                              \
  int mlkem##set##_keypair_from_seed(std::uint8_t* ek, std::size_t* ek_len, std::uint8_t* dk, std::size_t* dk_len, \
                                     const std::uint8_t seed[64]);                                                 \
  int mlkem##set##_encapsulate_with_seed(std::uint8_t* ciphertext, std::uint8_t shared_secret[32],                 \
                                         const std::uint8_t* ek, const std::uint8_t m[32]);                        \
  int mlkem##set##_encapsulate(std::uint8_t* ciphertext, std::uint8_t shared_secret[32], const std::uint8_t* ek);  \
  int mlkem##set##_decapsulate(std::uint8_t shared_secret[32], const std::uint8_t* ciphertext,                     \
                               const std::uint8_t* dk);                                                            \
  int mlkem##set##_pke_keypair(std::uint8_t* ek, std::uint8_t* dk_pke, const std::uint8_t d[32]);                  \
  int mlkem##set##_pke_encrypt(std::uint8_t* ciphertext, const std::uint8_t m[32], const std::uint8_t* ek,         \
                               const std::uint8_t r[32]);                                                          \
  int mlkem##set##_check_public_key(const std::uint8_t* ek);

QIZ_LC_MLKEM_DECLARE_SET(512)
QIZ_LC_MLKEM_DECLARE_SET(768)
QIZ_LC_MLKEM_DECLARE_SET(1024)

#undef QIZ_LC_MLKEM_DECLARE_SET

}  // namespace qiz::lc::mlkem
