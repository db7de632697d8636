// The ten built-in groups. Each curve's standard values (SEC 2, FIPS 186-5,
// RFC 5639) are written once, as hex; the first use of a group derives its
// Montgomery constants and forms from them under a once-guard. Groups whose
// method works on plain residues keep their field constants plain.
#include <cstring>
#include <initializer_list>

#include <qiz-lc/mem.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/internal.hpp"

namespace qiz::lc::ec {

namespace {

// How a curve's coefficient a is obtained: derived as -3, left at zero, or read from the row's own
// hex value.
enum class CoefficientA { kMinus3, kZero, kStored };
// Whether a group's field elements are kept as x * R mod p or as plain x. It describes the
// constants only and has to suit the method of the same row.
enum class FieldForm { kMontgomery, kPlain };

// One curve as written in the standards, before anything is derived. The rows are compile-time
// constants and serve as template arguments of Builtin below.
struct CurveParams {
  const char* comment;
  int nid;
  // Sized for the longest identifier in use, the 9 bytes of the Brainpool curves. Shorter ones
  // leave the tail zero, so oid_len says how much counts.
  std::uint8_t oid[9];
  std::uint8_t oid_len;
  CoefficientA a_kind;
  // Big-endian hex of the field byte length each.
  const char* p;
  // The strings keep their leading zeros and use lower-case digits only: the length of p and n
  // sets the word counts, and hex_digit knows no capitals.
  const char* n;
  const char* a;  // only for kStored
  const char* b;
  const char* gx;
  const char* gy;
  // The group's own method, where it has one; else the generic method.
  const EC_METHOD* (*method)() = nullptr;
  FieldForm form = FieldForm::kMontgomery;
};

// 28 bytes of modulus take four 64-bit words, so R is 2^256 here and not 2^224. The method works
// on plain residues, hence kPlain.
constexpr CurveParams kP224 = {
    "NIST P-224", 713, {0x2b, 0x81, 0x04, 0x00, 0x21}, 5, CoefficientA::kMinus3,
    "ffffffffffffffffffffffffffffffff000000000000000000000001",
    "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d",
    nullptr,
    "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
    "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
    "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
    EC_GFp_nistp224_method, FieldForm::kPlain};

constexpr CurveParams kP256 = {
    "NIST P-256", 415, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 8, CoefficientA::kMinus3,
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
    nullptr,
    "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
    EC_GFp_nistz256_method};

// Has a method of its own yet keeps the default form, so its constants are converted to Montgomery
// form.
constexpr CurveParams kP384 = {
    "NIST P-384", 715, {0x2b, 0x81, 0x04, 0x00, 0x22}, 5, CoefficientA::kMinus3,
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
    nullptr,
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
    EC_GFp_nistp384_method};

// 521 bits need 66 bytes, hence the leading 01 of p and n and the 00 in front of smaller values.
// That makes nine words, the last of them mostly empty.
constexpr CurveParams kP521 = {
    "NIST P-521", 716, {0x2b, 0x81, 0x04, 0x00, 0x23}, 5, CoefficientA::kMinus3,
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
    nullptr,
    "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
    "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
    "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650",
    EC_GFp_nistp521_method, FieldForm::kPlain};

// The curve y^2 = x^3 + 7. With no method named, it runs on the generic Montgomery one.
constexpr CurveParams kSecp256k1 = {
    "secp256k1", 714, {0x2b, 0x81, 0x04, 0x00, 0x0a}, 5, CoefficientA::kZero,
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
    nullptr,
    "0000000000000000000000000000000000000000000000000000000000000007",
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"};

// The Brainpool rows each store a, which is neither 0 nor -3 for these curves, and name no method,
// so they share the generic one.
constexpr CurveParams kBrainpoolP224r1 = {
    "brainpoolP224r1", 925, {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x05}, 9, CoefficientA::kStored,
    "d7c134aa264366862a18302575d1d787b09f075797da89f57ec8c0ff",
    "d7c134aa264366862a18302575d0fb98d116bc4b6ddebca3a5a7939f",
    "68a5e62ca9ce6c1c299803a6c1530b514e182ad8b0042a59cad29f43",
    "2580f63ccfe44138870713b1a92369e33e2135d266dbb372386c400b",
    "0d9029ad2c7e5cf4340823b2a87dc68c9e4ce3174c1e6efdee12c07d",
    "58aa56f772c0726f24c6b89e4ecdac24354b9e99caa3f6d3761402cd"};

constexpr CurveParams kBrainpoolP256r1 = {
    "brainpoolP256r1", 927, {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, 9, CoefficientA::kStored,
    "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
    "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7",
    "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
    "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
    "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
    "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997"};

constexpr CurveParams kBrainpoolP320r1 = {
    "brainpoolP320r1", 929, {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x09}, 9, CoefficientA::kStored,
    "d35e472036bc4fb7e13c785ed201e065f98fcfa6f6f40def4f92b9ec7893ec28fcd412b1f1b32e27",
    "d35e472036bc4fb7e13c785ed201e065f98fcfa5b68f12a32d482ec7ee8658e98691555b44c59311",
    "3ee30b568fbab0f883ccebd46d3f3bb8a2a73513f5eb79da66190eb085ffa9f492f375a97d860eb4",
    "520883949dfdbc42d3ad198640688a6fe13f41349554b49acc31dccd884539816f5eb4ac8fb1f1a6",
    "43bd7e9afb53d8b85289bcc48ee5bfe6f20137d10a087eb6e7871e2a10a599c710af8d0d39e20611",
    "14fdd05545ec1cc8ab4093247f77275e0743ffed117182eaa9c77877aaac6ac7d35245d1692e8ee1"};

constexpr CurveParams kBrainpoolP384r1 = {
    "brainpoolP384r1", 931, {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0b}, 9, CoefficientA::kStored,
    "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123acd3a729901d1a71874700133107ec53",
    "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7cf3ab6af6b7fc3103b883202e9046565",
    "7bc382c63d8c150c3c72080ace05afa0c2bea28e4fb22787139165efba91f90f8aa5814a503ad4eb04a8c7dd22ce2826",
    "04a8c7dd22ce28268b39b55416f0447c2fb77de107dcd2a62e880ea53eeb62d57cb4390295dbc9943ab78696fa504c11",
    "1d1c64f068cf45ffa2a63a81b7c13f6b8847a3e77ef14fe3db7fcafe0cbd10e8e826e03436d646aaef87b2e247d4af1e",
    "8abe1d7520f9c2a45cb1eb8e95cfd55262b70b29feec5864e19c054ff99129280e4646217791811142820341263c5315"};

constexpr CurveParams kBrainpoolP512r1 = {
    "brainpoolP512r1", 933, {0x2b, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0d}, 9, CoefficientA::kStored,
    "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca703308717d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c68528aa6056583a48f3",
    "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870553e5c414ca92619418661197fac10471db1d381085ddaddb58796829ca90069",
    "7830a3318b603b89e2327145ac234cc594cbdd8d3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94ca",
    "3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94cadc083e67984050b75ebae5dd2809bd638016f723",
    "81aee4bdd82ed9645a21322e9c4c6a9385ed9f70b5d916c1b43b62eef4d0098eff3b1f78e2d0d48d50d1687b93b97d5f7c6d5047406a5e688b352209bcb9f822",
    "7dde385d566332ecc0eabfa9cf7822fdf209f70024a57b1aa000c55b881f8111b2dcde494a5f485e5bca4bd88a2763aed1ca2b2fa8f0540678cd1e0f3ad80892"};

// Word arrays the group's Montgomery contexts point at; never freed.
struct CurveWords {
  // Each array has room for the largest curve; a smaller one uses only the low words, least
  // significant first.
  BN_ULONG p[EC_MAX_WORDS];
  BN_ULONG n[EC_MAX_WORDS];
  BN_ULONG rr_p[EC_MAX_WORDS];
  BN_ULONG rr_n[EC_MAX_WORDS];
};

// Gives 0 to 9 for digits and 10 to 15 for a to f: 'c' is 99 - 97 + 10 = 12.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  QIZ_LC_ASSERT(c >= 'a' && c <= 'f');
  return c - 'a' + 10;
}

// Turns big-endian hex into num words. The text may be shorter than the words, as with the "01"
// used for Z, and the rest is then zero.
void hex_to_words(BN_ULONG* out, std::size_t num, const char* hex) {
  std::uint8_t bytes[EC_MAX_BYTES];
  const std::size_t len = std::strlen(hex) / 2;
  QIZ_LC_ASSERT(len <= sizeof bytes);
  for (std::size_t i = 0; i < len; ++i) {
    // Two digits make one byte: "2b" gives 2 * 16 + 11 = 43.
    bytes[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) * 16 + hex_digit(hex[2 * i + 1]));
  }
  bn::bn_big_endian_to_words(out, num, bytes, len);
}

// Rounds up to whole 64-bit words: 28 bytes give 4, 40 give 5 and 66 give 9.
std::size_t hex_words(const char* hex) { return (std::strlen(hex) / 2 + 7) / 8; }

// R^2 mod m by doubling 1 modulo m 128 num times.
void r_squared(BN_ULONG* rr, const BN_ULONG* m, std::size_t num) {
  BN_ULONG tmp[EC_MAX_WORDS];
  std::memset(rr, 0, num * sizeof(BN_ULONG));
  rr[0] = 1;
  // With num = 4, R is 2^256 and 512 doublings give 2^512 = R^2. Each step adds rr to itself
  // modulo m, so it stays below m throughout, given that it starts at 1.
  for (std::size_t i = 0; i < 128 * num; ++i) {
    bn::bn_mod_add_words(rr, rr, rr, m, tmp, num);
  }
}

// Fills a Montgomery context for an odd modulus already in its words. The context refers to both
// arrays instead of owning them, so they must live as long as it does.
void set_mont_ctx(BN_MONT_CTX* mont, BN_ULONG* modulus, BN_ULONG* rr, std::size_t num) {
  r_squared(rr, modulus, num);
  bn::bn_set_static_words(&mont->N, modulus, num);
  bn::bn_set_static_words(&mont->RR, rr, num);
  // The negated inverse of the modulus modulo 2^64 depends on its lowest word alone and exists
  // because the modulus is odd. One 64-bit word holds it, so the second stays 0.
  mont->n0[0] = bn::bn_neg_inv_mod_r_u64(modulus[0]);
  mont->n0[1] = 0;
}

std::size_t field_width(const EC_GROUP* group) { return static_cast<std::size_t>(group->field.N.width); }

// out and plain must be different objects: out is cleared first, to zero the words above the
// field's width, and that would wipe an aliased input.
void felem_to_montgomery(const EC_GROUP* group, EC_FELEM* out, const EC_FELEM* plain) {
  *out = EC_FELEM{};
  bn::bn_to_montgomery_small(out->words, plain->words, field_width(group), &group->field);
}

// A standard value in the field form of the group's method.
void felem_from_hex(const EC_GROUP* group, FieldForm form, EC_FELEM* out, const char* hex) {
  // Needs the group's field context to be in place, since both the width and the conversion come
  // from it.
  EC_FELEM plain{};
  hex_to_words(plain.words, field_width(group), hex);
  if (form == FieldForm::kPlain) {
    *out = plain;
  } else {
    felem_to_montgomery(group, out, &plain);
  }
}

// Expects zeroed storage and fills it in a fixed order: the moduli first, then the constants
// converted with them, then a, which may be derived from the generator's Z.
void init_group(EC_GROUP* group, CurveWords* words, const CurveParams& params) {
  group->comment = params.comment;
  group->curve_name = params.nid;
  std::memcpy(group->oid, params.oid, params.oid_len);
  group->oid_len = params.oid_len;

  // The field and the order get separate word counts, each from its own string, so neither relies
  // on the other's size.
  const std::size_t num_p = hex_words(params.p);
  const std::size_t num_n = hex_words(params.n);
  hex_to_words(words->p, num_p, params.p);
  hex_to_words(words->n, num_n, params.n);
  // Has to come before the first felem_from_hex, which reads the width and R^2 from this context.
  set_mont_ctx(&group->field, words->p, words->rr_p, num_p);
  set_mont_ctx(&group->order, words->n, words->rr_n, num_n);

  group->meth = params.method != nullptr ? params.method() : EC_GFp_mont_method();

  group->generator.group = group;
  felem_from_hex(group, params.form, &group->generator.raw.X, params.gx);
  felem_from_hex(group, params.form, &group->generator.raw.Y, params.gy);
  // One in the group's own form: 1 for plain residues, R mod p for Montgomery ones. The copy
  // function below tells the two forms apart by this value.
  felem_from_hex(group, params.form, &group->generator.raw.Z, "01");
  felem_from_hex(group, params.form, &group->b, params.b);

  switch (params.a_kind) {
    case CoefficientA::kStored:
      felem_from_hex(group, params.form, &group->a, params.a);
      break;
    // Nothing to do, as the static group starts out zeroed and zero is the same in both forms.
    case CoefficientA::kZero:
      break;
    case CoefficientA::kMinus3: {
      const EC_FELEM* z = &group->generator.raw.Z;
      group->a_is_minus3 = 1;
      // Starts at -1 and subtracts one twice more to reach -3. Since Z is already one in the
      // group's form, the same steps serve plain and Montgomery groups alike.
      ec_felem_neg(group, &group->a, z);
      ec_felem_sub(group, &group->a, &group->a, z);
      ec_felem_sub(group, &group->a, &group->a, z);
      break;
    }
  }

  group->has_order = 1;
  // True of each curve above: P-256's p begins ffffffff00000001 and its n ffffffff00000000. A new
  // row with n above p would need another value here.
  group->field_greater_than_order = 1;
  group->conv_form = POINT_CONVERSION_UNCOMPRESSED;
  // Marks the shared static group; the heap copy made below sets this to 1.
  group->mutable_ec_group = 0;
}

// One static group per curve, filled on first use.
template <const CurveParams& kParams>
struct Builtin {
  // Each set of parameters instantiates its own group, words and guard, so setting up one curve
  // leaves the others untouched.
  static inline EC_GROUP group{};
  static inline CurveWords words{};
  static inline CRYPTO_once_t once = CRYPTO_ONCE_INIT;
  // The once callback takes no arguments, so the curve reaches it through the template parameter.
  static void init() { init_group(&group, &words, kParams); }
  static const EC_GROUP* get() {
    // Threads that arrive during the first call wait until init has finished, so none sees a
    // half-filled group. Later calls just return the pointer.
    CRYPTO_once(&once, init);
    return &group;
  }
};

}  // namespace

// Makes a heap copy of a built-in group that runs on the generic Montgomery method. The caller
// owns the result; null means an allocation failed. A built-in with plain residues has its field
// constants converted on the way.
EC_GROUP* ec_group_new_generic_copy(const EC_GROUP* builtin) {
  auto* group = static_cast<EC_GROUP*>(OPENSSL_zalloc(sizeof(EC_GROUP)));
  if (group == nullptr) {
    return nullptr;
  }
  *group = *builtin;
  group->meth = EC_GFp_mont_method();
  // The copy no longer carries the built-in curve's identifier, though it keeps the comment and
  // the OID bytes.
  group->curve_name = 0;
  group->mutable_ec_group = 1;
  // The struct copy left this pointing at the built-in group, so it is turned to the new one.
  group->generator.group = group;
  // After the struct copy both contexts still refer to the built-in's static words. Resetting them
  // drops those references before the copies below give the group its own. Both are reset before
  // either is copied, so a failure halfway never hands static words to EC_GROUP_free.
  bn::bn_mont_ctx_init(&group->field);
  bn::bn_mont_ctx_init(&group->order);
  if (BN_MONT_CTX_copy(&group->field, &builtin->field) == nullptr ||
      BN_MONT_CTX_copy(&group->order, &builtin->order) == nullptr) {
    EC_GROUP_free(group);
    return nullptr;
  }
  // A plain-residue group's one is 1, a Montgomery one's is R mod p.
  EC_FELEM one{};
  // One as a plain residue, to be compared with the built-in's Z.
  one.words[0] = 1;
  if (ec_felem_equal(builtin, &builtin->generator.raw.Z, &one)) {
    // All five field elements have to change form together, or the curve equation would mix the
    // two. A Montgomery group skips this, as converting twice would multiply its values by R
    // again.
    for (EC_FELEM* felem : {&group->generator.raw.X, &group->generator.raw.Y, &group->generator.raw.Z, &group->a,
                            &group->b}) {
      // A separate copy is needed because the conversion clears its output before it reads the
      // input.
      const EC_FELEM plain = *felem;
      felem_to_montgomery(group, felem, &plain);
    }
  }
  return group;
}

}  // namespace qiz::lc::ec

using qiz::lc::ec::Builtin;

// The first call for a curve does its set-up; each later one returns the same pointer. The groups
// are static and last for the whole program, so callers have nothing to release.
const EC_GROUP* EC_group_p224() { return Builtin<qiz::lc::ec::kP224>::get(); }
const EC_GROUP* EC_group_p256() { return Builtin<qiz::lc::ec::kP256>::get(); }
const EC_GROUP* EC_group_p384() { return Builtin<qiz::lc::ec::kP384>::get(); }
const EC_GROUP* EC_group_p521() { return Builtin<qiz::lc::ec::kP521>::get(); }
const EC_GROUP* EC_group_secp256k1() { return Builtin<qiz::lc::ec::kSecp256k1>::get(); }
const EC_GROUP* EC_group_brainpoolP224r1() { return Builtin<qiz::lc::ec::kBrainpoolP224r1>::get(); }
const EC_GROUP* EC_group_brainpoolP256r1() { return Builtin<qiz::lc::ec::kBrainpoolP256r1>::get(); }
const EC_GROUP* EC_group_brainpoolP320r1() { return Builtin<qiz::lc::ec::kBrainpoolP320r1>::get(); }
const EC_GROUP* EC_group_brainpoolP384r1() { return Builtin<qiz::lc::ec::kBrainpoolP384r1>::get(); }
const EC_GROUP* EC_group_brainpoolP512r1() { return Builtin<qiz::lc::ec::kBrainpoolP512r1>::get(); }
