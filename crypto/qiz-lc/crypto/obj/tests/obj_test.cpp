// The object registry: its lookups, the rows other modules rely on, and the
// consistency of the whole built-in table with its indexes.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/obj.h>

#include "crypto/qiz-lc/crypto/obj/internal.hpp"
#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;
using qiz::lc::obj::kLastNid;
using qiz::lc::obj::kNamedCount;
using qiz::lc::obj::kNidsByLongName;
using qiz::lc::obj::kNidsByOid;
using qiz::lc::obj::kNidsByShortName;
using qiz::lc::obj::kObjects;
using qiz::lc::obj::kOidCount;

// The NID must lie in 1 to kLastNid: 0 would index before the table, since record n sits at n - 1.
const ASN1_OBJECT& record_of(int nid) { return kObjects[nid - 1]; }

// X.690 section 8.19, read back: the first subidentifier holds two arcs.
std::string dotted(const ASN1_OBJECT& record) {
  if (record.length == 0) {
    return "none";
  }
  std::string text;
  uint64_t value = 0;
  for (int i = 0; i < record.length; ++i) {
    // Each octet adds seven bits and a set top bit means more follow: 0x86 0x48 gives 6 << 7 | 72
    // = 840.
    value = value << 7 | (record.data[i] & 0x7f);
    if ((record.data[i] & 0x80) != 0) {
      continue;
    }
    if (text.empty()) {
      // The first value is 40 times the first arc plus the second, and only first arc 2 reaches 80
      // or more: 0x2b is 43, so 1.3, and 0x60 is 96, so 2.16.
      const uint64_t first = value < 80 ? value / 40 : 2;
      text = std::to_string(first) + "." + std::to_string(value - 40 * first);
    } else {
      text += "." + std::to_string(value);
    }
    // The next subidentifier starts from zero; a value left over would be shifted into the next
    // arc.
    value = 0;
  }
  return text;
}

// The CBS only points into oid, so the bytes must stay alive until the lookup returns.
int cbs2nid(const Bytes& oid) {
  CBS cbs;
  CBS_init(&cbs, oid.data(), oid.size());
  return OBJ_cbs2nid(&cbs);
}

TEST(QizLcObj, OidLookupsTable) {
  struct Case {
    const char* content_hex;
    int nid;
  };
  const Case cases[] = {
      {"608648016503040402", NID_MLKEM768},  // 2.16.840.1.101.3.4.4.2
      {"2b", NID_org},  // 1.3 names two rows; the search meets ORG
      {"", NID_undef},
      {"2a864886f70d010101", NID_rsaEncryption},
      {"2a864886f7", NID_undef},            // 1.2.840.113549 cut inside an arc
      {"2a864886f70d01010100", NID_undef},  // rsaEncryption with a byte more
      {"2a864886f70d010108", NID_mgf1},
  };
  for (const Case& c : cases) {
    // A known OID cut short or made one byte longer must not match, which holds because
    // compare_oid settles on length before it looks at the bytes.
    EXPECT_EQ(cbs2nid(hex(c.content_hex)), c.nid) << c.content_hex;
  }
}

TEST(QizLcObj, OidLongerThanAnIntGivesNothingAndReadsNothing) {
  // Only the first byte exists: reading any further would trip the sanitizer.
  // Cut to an int, the second length would leave just that byte, 1.3.
  const uint8_t byte = 0x2b;
  // INT_MAX + 1 is the smallest length that OBJ_cbs2nid turns away before the cast to int.
  for (size_t length : {size_t{INT_MAX} + 1, (size_t{1} << 32) + 1}) {
    CBS cbs;
    CBS_init(&cbs, &byte, length);
    EXPECT_EQ(OBJ_cbs2nid(&cbs), NID_undef) << length;
  }
}

TEST(QizLcObj, NameLookupsTable) {
  struct Case {
    int (*lookup)(const char*);
    const char* name;
    int nid;
  };
  // Matching is case-sensitive and each kind of name has its own index, so NID 672 answers to
  // SHA256 only as a short name and to sha256 only as a long one. Null returns NID_undef before
  // strcmp could see it.
  const Case cases[] = {
      {OBJ_sn2nid, "prime256v1", 415},
      {OBJ_sn2nid, "P-256", NID_undef},
      {OBJ_sn2nid, "sha256", NID_undef},
      {OBJ_sn2nid, "SHA256", 672},
      {OBJ_ln2nid, "sha256", 672},
      {OBJ_ln2nid, "SHA256", NID_undef},
      {OBJ_sn2nid, "", NID_undef},
      {OBJ_ln2nid, "", NID_undef},
      {OBJ_sn2nid, nullptr, NID_undef},
      {OBJ_ln2nid, nullptr, NID_undef},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, so null is spelled out in the failure text.
    EXPECT_EQ(c.lookup(c.name), c.nid) << (c.name == nullptr ? "null" : c.name);
  }
}

TEST(QizLcObj, ObjectWithANidIsNotSearched) {
  EXPECT_EQ(OBJ_obj2nid(nullptr), NID_undef);
  const ASN1_OBJECT& sha256 = record_of(NID_sha256);
  // With no NID of its own, the object has to be found through the OID bytes it borrows from the
  // SHA-256 record.
  ASN1_OBJECT object = {nullptr, nullptr, NID_undef, sha256.length, sha256.data, 0};
  EXPECT_EQ(OBJ_obj2nid(&object), NID_sha256);
  // The OID still says SHA-256, so getting NID_md5 back proves that a set NID is returned without
  // a search.
  object.nid = NID_md5;
  EXPECT_EQ(OBJ_obj2nid(&object), NID_md5);
}

// The rows the rest of the library relies on, exactly as published, each
// reached through the number nid.h gives it.
TEST(QizLcObj, RowsOtherModulesRelyOn) {
  struct Row {
    int nid;
    const char* sn;
    const char* ln;
    const char* oid;
  };
  const Row rows[] = {
      {NID_md5, "MD5", "md5", "1.2.840.113549.2.5"},
      {NID_rsaEncryption, "rsaEncryption", "rsaEncryption", "1.2.840.113549.1.1.1"},
      {NID_rsa, "RSA", "rsa", "2.5.8.1.1"},
      {NID_dhKeyAgreement, "dhKeyAgreement", "dhKeyAgreement", "1.2.840.113549.1.3.1"},
      {NID_sha1, "SHA1", "sha1", "1.3.14.3.2.26"},
      {NID_dsaWithSHA1, "DSA-SHA1", "dsaWithSHA1", "1.2.840.10040.4.3"},
      {NID_md5_sha1, "MD5-SHA1", "md5-sha1", "none"},
      {NID_dsa, "DSA", "dsaEncryption", "1.2.840.10040.4.1"},
      {NID_md4, "MD4", "md4", "1.2.840.113549.2.4"},
      {NID_X9_62_id_ecPublicKey, "id-ecPublicKey", "id-ecPublicKey", "1.2.840.10045.2.1"},
      {NID_X9_62_prime256v1, "prime256v1", "prime256v1", "1.2.840.10045.3.1.7"},
      {NID_sha256, "SHA256", "sha256", "2.16.840.1.101.3.4.2.1"},
      {NID_sha384, "SHA384", "sha384", "2.16.840.1.101.3.4.2.2"},
      {NID_sha512, "SHA512", "sha512", "2.16.840.1.101.3.4.2.3"},
      {NID_sha224, "SHA224", "sha224", "2.16.840.1.101.3.4.2.4"},
      {NID_secp224r1, "secp224r1", "secp224r1", "1.3.132.0.33"},
      {NID_secp256k1, "secp256k1", "secp256k1", "1.3.132.0.10"},
      {NID_secp384r1, "secp384r1", "secp384r1", "1.3.132.0.34"},
      {NID_secp521r1, "secp521r1", "secp521r1", "1.3.132.0.35"},
      {NID_mgf1, "MGF1", "mgf1", "1.2.840.113549.1.1.8"},
      {NID_rsassaPss, "RSASSA-PSS", "rsassaPss", "1.2.840.113549.1.1.10"},
      {NID_rsaesOaep, "RSAES-OAEP", "rsaesOaep", "1.2.840.113549.1.1.7"},
      {NID_dhpublicnumber, "dhpublicnumber", "X9.42 DH", "1.2.840.10046.2.1"},
      {NID_brainpoolP224r1, "brainpoolP224r1", "brainpoolP224r1", "1.3.36.3.3.2.8.1.1.5"},
      {NID_brainpoolP256r1, "brainpoolP256r1", "brainpoolP256r1", "1.3.36.3.3.2.8.1.1.7"},
      {NID_brainpoolP320r1, "brainpoolP320r1", "brainpoolP320r1", "1.3.36.3.3.2.8.1.1.9"},
      {NID_brainpoolP384r1, "brainpoolP384r1", "brainpoolP384r1", "1.3.36.3.3.2.8.1.1.11"},
      {NID_brainpoolP512r1, "brainpoolP512r1", "brainpoolP512r1", "1.3.36.3.3.2.8.1.1.13"},
      {NID_X25519, "X25519", "X25519", "1.3.101.110"},
      {NID_ED25519, "ED25519", "ED25519", "1.3.101.112"},
      {NID_ED448, "ED448", "ED448", "1.3.101.113"},
      {NID_X448, "X448", "X448", "1.3.101.111"},
      {NID_sha512_256, "SHA512-256", "sha512-256", "2.16.840.1.101.3.4.2.6"},
      {NID_sha3_224, "SHA3-224", "sha3-224", "2.16.840.1.101.3.4.2.7"},
      {NID_sha3_256, "SHA3-256", "sha3-256", "2.16.840.1.101.3.4.2.8"},
      {NID_sha3_384, "SHA3-384", "sha3-384", "2.16.840.1.101.3.4.2.9"},
      {NID_sha3_512, "SHA3-512", "sha3-512", "2.16.840.1.101.3.4.2.10"},
      {NID_hkdf, "HKDF", "hkdf", "none"},
      {NID_kem, "KEM", "kem", "2.16.840.1.101.3.4.4"},
      {NID_ffdhe2048, "ffdhe2048", "ffdhe2048", "none"},
      {NID_sha512_224, "SHA512-224", "sha512-224", "2.16.840.1.101.3.4.2.5"},
      {NID_shake128, "SHAKE128", "shake128", "2.16.840.1.101.3.4.2.11"},
      {NID_shake256, "SHAKE256", "shake256", "2.16.840.1.101.3.4.2.12"},
      {NID_ffdhe8192, "ffdhe8192", "ffdhe8192", "none"},
      {NID_MLKEM512IPD, "MLKEM512IPD", "MLKEM512IPD", "none"},
      {NID_MLKEM512, "MLKEM512", "MLKEM512", "2.16.840.1.101.3.4.4.1"},
      {NID_MLKEM768, "MLKEM768", "MLKEM768", "2.16.840.1.101.3.4.4.2"},
      {NID_MLKEM1024, "MLKEM1024", "MLKEM1024", "2.16.840.1.101.3.4.4.3"},
      {NID_X25519MLKEM768, "X25519MLKEM768", "X25519MLKEM768", "1.3.9999.99.54"},
      {NID_SecP256r1MLKEM768, "SecP256r1MLKEM768", "SecP256r1MLKEM768", "1.3.9999.99.55"},
      {NID_PQDSA, "PQDSA", "PQDSA", "2.16.840.1.101.3.4.3"},
      {NID_MLDSA44, "MLDSA44", "MLDSA44", "2.16.840.1.101.3.4.3.17"},
      {NID_MLDSA65, "MLDSA65", "MLDSA65", "2.16.840.1.101.3.4.3.18"},
      {NID_MLDSA87, "MLDSA87", "MLDSA87", "2.16.840.1.101.3.4.3.19"},
      {NID_ED25519ph, "ED25519ph", "ED25519ph", "none"},
      {NID_SecP384r1MLKEM1024, "SecP384r1MLKEM1024", "SecP384r1MLKEM1024", "1.3.6.1.4.1.42235.6"},
      {NID_org, "ORG", "org", "1.3"},
      {NID_identified_organization, "identified-organization", "identified-organization", "1.3"},
      {NID_hmac, "HMAC", "HMAC", "none"},
      {NID_ripemd160, "RIPEMD160", "ripemd160", "1.3.36.3.2.1"},
  };
  for (const Row& row : rows) {
    // Reads the table directly rather than through the lookups, so a wrong row is reported even if
    // the indexes agree with it.
    const ASN1_OBJECT& record = record_of(row.nid);
    EXPECT_EQ(record.nid, row.nid);
    EXPECT_STREQ(record.sn, row.sn) << row.nid;
    EXPECT_STREQ(record.ln, row.ln) << row.nid;
    EXPECT_EQ(dotted(record), row.oid) << row.nid;
    EXPECT_EQ(record.flags, 0) << row.nid;
  }
}

TEST(QizLcObj, EveryNamedRecordIsFoundByEachOfItsKeys) {
  int named = 0;
  int with_oid = 0;
  for (int nid = 1; nid <= kLastNid; ++nid) {
    const ASN1_OBJECT& record = record_of(nid);
    // Unassigned NIDs have no names to look up; the next test covers them.
    if (record.sn == nullptr) {
      continue;
    }
    ++named;
    EXPECT_EQ(record.nid, nid);
    EXPECT_EQ(OBJ_sn2nid(record.sn), nid) << record.sn;
    EXPECT_EQ(OBJ_ln2nid(record.ln), nid) << record.sn;
    if (record.length != 0) {
      ++with_oid;
      // The NID is left undefined to force OBJ_obj2nid into the OID search instead of echoing the
      // number.
      ASN1_OBJECT key = {nullptr, nullptr, NID_undef, record.length, record.data, 0};
      // 1.3 names both ORG and identified-organization; the search meets ORG.
      EXPECT_EQ(OBJ_obj2nid(&key), nid == NID_identified_organization ? NID_org : nid) << record.sn;
    }
  }
  // Both name indexes have kNamedCount slots and each named record was found through them, so no
  // slot is left for a stale or repeated entry.
  EXPECT_EQ(named, kNamedCount);
  // Counts records, not distinct OIDs, so both holders of 1.3 are included.
  EXPECT_EQ(with_oid, kOidCount);
}

TEST(QizLcObj, UnassignedNidsAreEmptyAndInNoIndex) {
  const int unassigned[] = {102, 118, 124, 350, 393, 404, 511, 772, 774,
                            775, 959, 971, 972, 973, 974, 975, 981, 982};
  int empty = 0;
  for (int nid = 1; nid <= kLastNid; ++nid) {
    const ASN1_OBJECT& record = record_of(nid);
    empty += record.nid == NID_undef ? 1 : 0;
  }
  // Equal totals make the list exact: the loop below shows that each listed NID is empty, so no
  // other NID can be.
  EXPECT_EQ(static_cast<size_t>(empty), std::size(unassigned));
  EXPECT_EQ(kNamedCount + std::size(unassigned), size_t{kLastNid});
  for (int nid : unassigned) {
    const ASN1_OBJECT& record = record_of(nid);
    EXPECT_EQ(record.sn, nullptr) << nid;
    EXPECT_EQ(record.ln, nullptr) << nid;
    EXPECT_EQ(record.nid, NID_undef) << nid;
    EXPECT_EQ(record.length, 0) << nid;
    EXPECT_EQ(record.data, nullptr) << nid;
    // Spans give the three arrays a common type whatever their lengths, so one loop can walk them.
    for (std::span<const uint16_t> index :
         {std::span<const uint16_t>(kNidsByOid), std::span<const uint16_t>(kNidsByShortName),
          std::span<const uint16_t>(kNidsByLongName)}) {
      EXPECT_EQ(std::count(index.begin(), index.end(), nid), 0) << nid;
    }
  }
}

int compare_oids(const ASN1_OBJECT& a, const ASN1_OBJECT& b) {
  if (a.length != b.length) {
    return a.length < b.length ? -1 : 1;
  }
  return std::memcmp(a.data, b.data, static_cast<size_t>(a.length));
}

bool names_arc_1_3(int nid) { return nid == NID_org || nid == NID_identified_organization; }

TEST(QizLcObj, IndexesAreStrictlySorted) {
  // Both name indexes hold kNamedCount entries, so one loop covers them.
  for (size_t i = 1; i < std::size(kNidsByShortName); ++i) {
    // Strictly less rules out equal neighbours too; with a repeated name the binary search would
    // return just one of its NIDs.
    EXPECT_LT(std::strcmp(record_of(kNidsByShortName[i - 1]).sn, record_of(kNidsByShortName[i]).sn), 0)
        << record_of(kNidsByShortName[i]).sn;
    EXPECT_LT(std::strcmp(record_of(kNidsByLongName[i - 1]).ln, record_of(kNidsByLongName[i]).ln), 0)
        << record_of(kNidsByLongName[i]).ln;
  }
  for (size_t i = 1; i < std::size(kNidsByOid); ++i) {
    const ASN1_OBJECT& previous = record_of(kNidsByOid[i - 1]);
    const ASN1_OBJECT& current = record_of(kNidsByOid[i]);
    const int order = compare_oids(previous, current);
    // Only the one shared OID, 1.3, may repeat.
    const bool shared_pair = names_arc_1_3(previous.nid) && names_arc_1_3(current.nid);
    // The shared pair must compare equal and all other neighbours must ascend; the equal keys do
    // no harm to the search, which still ends on one of them.
    EXPECT_TRUE(shared_pair ? order == 0 : order < 0) << current.sn;
  }
}

TEST(QizLcObjDeathTest, IndexEntryOutsideTheTableAborts) {
  // The comparator should not run, as the assertion comes before the record is formed; returning
  // -1 would end the search quietly if it did.
  const auto any_order = [](const ASN1_OBJECT&) { return -1; };
  // Entry 0 would reach index -1 of kObjects, and kLastNid + 1 would reach one past its end.
  for (uint16_t outside : {uint16_t{0}, static_cast<uint16_t>(kLastNid + 1)}) {
    // One entry makes the bad NID the first one probed.
    const uint16_t index[] = {outside};
    // The pattern is matched against the assertion's text on stderr, so rewording the condition in
    // search means changing it here.
    EXPECT_DEATH(qiz::lc::obj::search(index, any_order), "nid >= 1 && nid <= kLastNid");
  }
}

}  // namespace
