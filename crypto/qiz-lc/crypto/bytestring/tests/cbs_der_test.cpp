#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bytestring.h>

#include "crypto/testing/hex.hpp"

namespace {

using kelvo::crypto::testing::Bytes;
using kelvo::crypto::testing::hex;

CBS span(const Bytes& bytes) {
  CBS cbs;
  CBS_init(&cbs, bytes.data(), bytes.size());
  return cbs;
}

// Header in hex, followed by this many content bytes.
Bytes element(const char* header, size_t content_len) {
  Bytes out = hex(header);
  out.resize(out.size() + content_len, 0x5a);
  return out;
}

TEST(QizLcDerElement, AcceptsMinimalDefiniteLengths) {
  struct Case {
    const char* header;
    size_t content_len;
    CBS_ASN1_TAG tag;
  };
  const Case cases[] = {
      {"0400", 0, CBS_ASN1_OCTETSTRING},
      {"047f", 127, CBS_ASN1_OCTETSTRING},
      {"048180", 128, CBS_ASN1_OCTETSTRING},
      {"0481ff", 255, CBS_ASN1_OCTETSTRING},
      {"04820100", 256, CBS_ASN1_OCTETSTRING},
      {"0483010000", 65536, CBS_ASN1_OCTETSTRING},
      {"3003", 3, CBS_ASN1_SEQUENCE},
      {"a000", 0, CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0},
      {"9f1f00", 0, CBS_ASN1_CONTEXT_SPECIFIC | 31},
      {"5f810000", 0, CBS_ASN1_APPLICATION | 128},
      {"ff81ffffff7f00", 0, CBS_ASN1_PRIVATE | CBS_ASN1_CONSTRUCTED | 0x1fffffff},
  };
  for (const Case& c : cases) {
    Bytes input = element(c.header, c.content_len);
    input.push_back(0xee);  // trailing byte stays behind
    CBS cbs = span(input);
    CBS out;
    CBS_ASN1_TAG tag = 0;
    size_t header_len = 0;
    ASSERT_TRUE(CBS_get_any_asn1_element(&cbs, &out, &tag, &header_len)) << c.header;
    EXPECT_EQ(tag, c.tag) << c.header;
    EXPECT_EQ(header_len, hex(c.header).size()) << c.header;
    EXPECT_EQ(CBS_len(&out), header_len + c.content_len) << c.header;
    EXPECT_EQ(CBS_len(&cbs), 1u) << c.header;
  }
}

TEST(QizLcDerElement, RefusesBerAndMalformedInput) {
  const char* cases[] = {
      "3080020100" "0000",      // indefinite length
      "04850000000001" "00",    // five length octets
      "048105" "0000000000",    // short length in the long form
      "04820080",               // one length octet too many (plus content below)
      "04ff",                   // the forbidden first length octet
      "0000", "2000",           // reserved universal tag 0
      "1f1e00",                 // high form for a number below 31
      "1f801f00",               // leading zero group in the tag number
      "1f8fffffff7f00",         // tag number beyond 29 bits
      "1f81808080808080808080808001", "",  // tag number past 64 bits, empty input
      "04", "1f", "1f81", "048201", "0405010203",  // truncated
  };
  for (const char* text : cases) {
    Bytes input = hex(text);
    if (std::string(text) == "04820080") {
      input.resize(input.size() + 128);
    }
    CBS cbs = span(input);
    EXPECT_FALSE(CBS_get_any_asn1_element(&cbs, nullptr, nullptr, nullptr)) << text;
    EXPECT_EQ(CBS_len(&cbs), input.size()) << text;
  }
}

TEST(QizLcDerElement, GetAsn1ConsumesAMismatchingElement) {
  const Bytes input = hex("020105" "0400");
  CBS cbs = span(input);
  CBS contents;
  EXPECT_FALSE(CBS_get_asn1(&cbs, &contents, CBS_ASN1_OCTETSTRING));
  EXPECT_EQ(CBS_len(&cbs), 2u);
  ASSERT_TRUE(CBS_get_asn1(&cbs, &contents, CBS_ASN1_OCTETSTRING));
  EXPECT_EQ(CBS_len(&contents), 0u);
}

TEST(QizLcDerElement, PeekNeverConsumesAndOptionalReadsOnlyAMatch) {
  const Bytes input = hex("a0030201" "07" "020109");
  CBS cbs = span(input);
  const CBS_ASN1_TAG explicit0 = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;
  EXPECT_TRUE(CBS_peek_asn1_tag(&cbs, explicit0));
  EXPECT_FALSE(CBS_peek_asn1_tag(&cbs, CBS_ASN1_INTEGER));
  EXPECT_EQ(CBS_len(&cbs), input.size());

  CBS inner;
  int present = -1;
  ASSERT_TRUE(CBS_get_optional_asn1(&cbs, &inner, &present, explicit0));
  EXPECT_EQ(present, 1);
  EXPECT_EQ(CBS_len(&inner), 3u);
  ASSERT_TRUE(CBS_get_optional_asn1(&cbs, &inner, &present, explicit0));
  EXPECT_EQ(present, 0);
  EXPECT_EQ(CBS_len(&cbs), 3u);

  for (const char* reserved : {"0000", "2000"}) {
    const Bytes bytes = hex(reserved);
    CBS r = span(bytes);
    EXPECT_FALSE(CBS_peek_asn1_tag(&r, 0));
    EXPECT_FALSE(CBS_peek_asn1_tag(&r, CBS_ASN1_CONSTRUCTED));
  }
  // A matching tag over a malformed element fails the optional read.
  const Bytes broken = hex("a005");
  CBS b = span(broken);
  EXPECT_FALSE(CBS_get_optional_asn1(&b, &inner, &present, explicit0));
}

TEST(QizLcDerBool, OnlyTheTwoCanonicalEncodings) {
  struct Case {
    const char* der;
    bool ok;
    int value;
  };
  const Case cases[] = {
      {"010100", true, 0}, {"0101ff", true, 1},    {"010101", false, 0},
      {"01020000", false, 0}, {"0100", false, 0}, {"020100", false, 0},
  };
  for (const Case& c : cases) {
    const Bytes input = hex(c.der);
    CBS cbs = span(input);
    int value = -1;
    EXPECT_EQ(CBS_get_asn1_bool(&cbs, &value) == 1, c.ok) << c.der;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.der;
    }
  }
}

TEST(QizLcDerInteger, ContentsMustBeMinimal) {
  struct Case {
    const char* contents;
    bool valid;
    bool negative;
  };
  const Case cases[] = {
      {"", false, false},   {"00", true, false},  {"7f", true, false}, {"80", true, true},
      {"ff", true, true},   {"0080", true, false}, {"007f", false, false}, {"ff7f", true, true},
      {"ff80", false, true}, {"0000", false, false},
  };
  for (const Case& c : cases) {
    const Bytes contents = hex(c.contents);
    CBS cbs = span(contents);
    int negative = -1;
    EXPECT_EQ(CBS_is_valid_asn1_integer(&cbs, &negative) == 1, c.valid) << c.contents;
    if (!contents.empty()) {
      EXPECT_EQ(negative == 1, c.negative) << c.contents;
    }
    EXPECT_EQ(CBS_is_unsigned_asn1_integer(&cbs) == 1, c.valid && !c.negative) << c.contents;
  }
}

TEST(QizLcDerInteger, Uint64Table) {
  struct Case {
    const char* der;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"020100", true, 0},
      {"02020080", true, 0x80},
      {"020900ffffffffffffffff", true, UINT64_MAX},
      {"0209010000000000000000", false, 0},  // 2^64
      {"0202007f", false, 0},
      {"0202ff80", false, 0},
      {"020180", false, 0},  // negative
      {"0200", false, 0},
      {"040100", false, 0},
  };
  for (const Case& c : cases) {
    const Bytes input = hex(c.der);
    CBS cbs = span(input);
    uint64_t value = 0;
    EXPECT_EQ(CBS_get_asn1_uint64(&cbs, &value) == 1, c.ok) << c.der;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.der;
    }
  }
}

TEST(QizLcDerInteger, Int64Table) {
  struct Case {
    const char* der;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"020100", true, 0},
      {"0201ff", true, -1},
      {"020180", true, -128},
      {"0202ff7f", true, -129},
      {"02020080", true, 128},
      {"02088000000000000000", true, INT64_MIN},
      {"02087fffffffffffffff", true, INT64_MAX},
      {"020900ffffffffffffffff", false, 0},  // nine content bytes
      {"0202ff80", false, 0},
      {"0200", false, 0},
  };
  for (const Case& c : cases) {
    const Bytes input = hex(c.der);
    CBS cbs = span(input);
    int64_t value = 0;
    EXPECT_EQ(CBS_get_asn1_int64(&cbs, &value) == 1, c.ok) << c.der;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.der;
    }
  }
}

}  // namespace
