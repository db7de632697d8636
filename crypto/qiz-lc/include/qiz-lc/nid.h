// Registered numbers (NIDs) of the algorithms, curves, digests and key types
// the library names. A number identifies an object in method records, key
// types and key-operation controls; 0 means none is registered. The object
// registry (obj.h) maps each to its names and OID.
#ifndef QIZ_LC_NID_H
#define QIZ_LC_NID_H

#define NID_undef 0

// Digests.
#define NID_md5 4
#define NID_sha1 64
#define NID_md5_sha1 114
#define NID_ripemd160 117
#define NID_md4 257
#define NID_sha256 672
#define NID_sha384 673
#define NID_sha512 674
#define NID_sha224 675
#define NID_sha512_256 962
#define NID_sha3_224 965
#define NID_sha3_256 966
#define NID_sha3_384 967
#define NID_sha3_512 968
#define NID_sha512_224 978
#define NID_shake128 979
#define NID_shake256 980

// RSA, finite-field Diffie-Hellman and DSA.
#define NID_rsaEncryption 6
#define NID_rsa 19
#define NID_dhKeyAgreement 28
#define NID_dsaWithSHA1 113
#define NID_dsa 116
#define NID_mgf1 911
#define NID_rsassaPss 912
#define NID_rsaesOaep 919
#define NID_dhpublicnumber 920
#define NID_ffdhe2048 976
#define NID_ffdhe8192 984

// Elliptic curves and their key types.
#define NID_X9_62_id_ecPublicKey 408
#define NID_X9_62_prime256v1 415
#define NID_secp224r1 713
#define NID_secp256k1 714
#define NID_secp384r1 715
#define NID_secp521r1 716
#define NID_brainpoolP224r1 925
#define NID_brainpoolP256r1 927
#define NID_brainpoolP320r1 929
#define NID_brainpoolP384r1 931
#define NID_brainpoolP512r1 933
#define NID_X25519 948
#define NID_ED25519 949
#define NID_ED448 960
#define NID_X448 961
#define NID_ED25519ph 997

// Keyed constructions without an OID of their own.
#define NID_hmac 855
#define NID_hkdf 969

// Post-quantum key encapsulation and signatures, and the hybrid groups.
#define NID_kem 970
#define NID_MLKEM512IPD 985
#define NID_MLKEM512 988
#define NID_MLKEM768 989
#define NID_MLKEM1024 990
#define NID_X25519MLKEM768 991
#define NID_SecP256r1MLKEM768 992
#define NID_PQDSA 993
#define NID_MLDSA44 994
#define NID_MLDSA65 995
#define NID_MLDSA87 996
#define NID_SecP384r1MLKEM1024 998

// The arc 1.3, which two rows share.
#define NID_org 379
#define NID_identified_organization 676

#endif  // QIZ_LC_NID_H
