// Registered numbers of the digests and the ML-KEM parameter sets. A number identifies an algorithm in
// method records and key-operation controls; 0 means none is registered.
#ifndef QIZ_LC_NID_H
#define QIZ_LC_NID_H

#define NID_undef 0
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
#define NID_MLKEM512 988
#define NID_MLKEM768 989
#define NID_MLKEM1024 990

#endif  // QIZ_LC_NID_H
