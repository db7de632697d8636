/*
 * Reduces a distinguished name to one string per RDN, so that names can be compared and tested for
 * containment by plain string equality. Each attribute becomes its type, a marker and its value,
 * with text folded first. The attributes of one RDN are sorted before they are joined, while the
 * RDNs keep their order, on which the subtree test relies.
 */
#include "platform/tls/x509/distinguished_name.hpp"

#include <algorithm>
#include <array>
#include <ranges>

#include "platform/tls/x509/der.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

constexpr CBS_ASN1_TAG kSet = 0x11u | CBS_ASN1_CONSTRUCTED;
constexpr CBS_ASN1_TAG kUtf8String = 0x0c;
constexpr CBS_ASN1_TAG kPrintableString = 0x13;
constexpr CBS_ASN1_TAG kIa5String = 0x16;
constexpr std::array<std::uint8_t, 9> kEmailAddress{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x01};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool white_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Each part carries its length, so no two different attributes or RDNs
// concatenate to the same string.
void append_part(std::string& out, Bytes part) {
  // The length goes first as four big-endian bytes, so a 9-byte part starts with 00 00 00 09.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((part.size() >> shift) & 0xff));
  }
  out.append(part.begin(), part.end());
}

// Trims the ends, shrinks each run of white space to one space and lowers ASCII letters: "  Acme
// \t Corp " becomes "acme corp". Bytes outside A to Z are kept, including those of multi-byte
// UTF-8 characters.
std::string folded(Bytes value) {
  std::string result;
  bool pending_space = false;
  for (std::uint8_t c : value) {
    if (white_space(c)) {
      // Stays false until something has been written, which drops leading space. Trailing space is
      // dropped because no later character writes it out.
      pending_space = !result.empty();
      continue;
    }
    if (pending_space) {
      result.push_back(' ');
      pending_space = false;
    }
    result.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  }
  return result;
}

// One AttributeTypeAndValue in its comparable form.
bool get_attribute(CBS* rdn, std::string* out, std::vector<std::string>* email_addresses) {
  CBS attribute, type, value;
  CBS_ASN1_TAG tag = 0;
  std::size_t header = 0;
  if (!CBS_get_asn1(rdn, &attribute, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&attribute, &type, CBS_ASN1_OBJECT) ||
      !CBS_get_any_asn1_element(&attribute, &value, &tag, &header) || CBS_len(&attribute) != 0) {
    return false;
  }
  append_part(*out, der::view(type));
  // `header` is the size of the tag and length bytes, so this leaves the bare value.
  Bytes contents = der::view(value).subspan(header);
  if (tag == kPrintableString || tag == kUtf8String) {
    // Both text types share this marker, so the same text matches whether it is a PrintableString
    // or a UTF8String. Other types get 'b' and their whole element, tag included, and match only
    // byte for byte.
    out->push_back('s');
    std::string text = folded(contents);
    append_part(*out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  } else {
    out->push_back('b');
    append_part(*out, der::view(value));
  }
  // Collected as written, without folding, and only when the caller asked for it.
  if (email_addresses && tag == kIa5String && der::equals(type, kEmailAddress)) {
    email_addresses->emplace_back(contents.begin(), contents.end());
  }
  return true;
}

}  // namespace

bool get_distinguished_name(CBS* cbs, DistinguishedName* out, std::vector<std::string>* email_addresses) {
  CBS rdns;
  if (!CBS_get_asn1(cbs, &rdns, CBS_ASN1_SEQUENCE)) {
    return false;
  }
  // `out` starts afresh, while addresses are appended to what the caller's list already holds.
  out->rdns.clear();
  std::vector<std::string> attributes;
  while (CBS_len(&rdns) > 0) {
    CBS rdn;
    // An RDN needs at least one attribute, but a name without RDNs is accepted and leaves `out`
    // empty.
    if (!CBS_get_asn1(&rdns, &rdn, kSet) || CBS_len(&rdn) == 0) {
      return false;
    }
    attributes.clear();
    while (CBS_len(&rdn) > 0) {
      if (!get_attribute(&rdn, &attributes.emplace_back(), email_addresses)) {
        return false;
      }
    }
    // A multi-valued RDN matches another holding the same attributes in any order.
    std::ranges::sort(attributes);
    std::string& joined = out->rdns.emplace_back();
    for (const std::string& attribute : attributes) {
      append_part(joined, {reinterpret_cast<const std::uint8_t*>(attribute.data()), attribute.size()});
    }
  }
  return true;
}

// The base must equal the leading RDNs of the name: a base of country and organization holds a
// name that adds a common name after them, but not one with the two swapped. An empty base holds
// every name.
bool within_directory_subtree(const DistinguishedName& name, const DistinguishedName& base) {
  return base.rdns.size() <= name.rdns.size() &&
         std::ranges::equal(base.rdns, name.rdns | std::views::take(base.rdns.size()));
}

}  // namespace kelvo::platform::tls::x509
