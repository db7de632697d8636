/*
 * Encodes the small DER structures that the tests feed to the parsers, using CBB builders nested
 * one per level. A child's length is filled in when its parent is flushed, so a level is flushed
 * once its child is done, and `finish` turns the outermost builder into bytes. Contents are
 * written as given, which lets a test build malformed values too.
 */
#include "platform/tls/x509/tests/der_builder.hpp"

#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

namespace kelvo::platform::tls::x509::testing {
namespace {

// CBB_finish hands over a heap buffer, which is copied and then freed here. The CBB is spent
// afterwards.
Der finish(CBB* cbb) {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  CBB_finish(cbb, &data, &length);
  Der der(data, data + length);
  OPENSSL_free(data);
  return der;
}

// The parent refers to `child`, a local, until it is flushed, so the flush has to come before the
// return. Contents 55 1d 11 under the OBJECT IDENTIFIER tag come out as 06 03 55 1d 11.
void add_element(CBB* parent, CBS_ASN1_TAG tag, const void* contents, std::size_t length) {
  CBB child;
  CBB_add_asn1(parent, &child, tag);
  CBB_add_bytes(&child, static_cast<const std::uint8_t*>(contents), length);
  CBB_flush(parent);
}

}  // namespace

Der extensions_contents(const std::vector<RawExtension>& extensions) {
  CBB cbb, extension;
  CBB_init(&cbb, 0);
  for (const RawExtension& raw : extensions) {
    CBB_add_asn1(&cbb, &extension, CBS_ASN1_SEQUENCE);
    add_element(&extension, CBS_ASN1_OBJECT, raw.oid.data(), raw.oid.size());
    add_element(&extension, CBS_ASN1_OCTETSTRING, raw.value.data(), raw.value.size());
    CBB_flush(&cbb);
  }
  return finish(&cbb);
}

Der dns_names_value(const std::vector<std::string>& names) {
  std::vector<RawGeneralName> general_names;
  // Tag 2 of GeneralName is dNSName, whose contents are the bare characters.
  for (const std::string& name : names)
    general_names.push_back({CBS_ASN1_CONTEXT_SPECIFIC | 2, {name.begin(), name.end()}});
  return general_names_value(general_names);
}

Der general_names_value(const std::vector<RawGeneralName>& names) {
  CBB cbb, sequence;
  CBB_init(&cbb, 0);
  CBB_add_asn1(&cbb, &sequence, CBS_ASN1_SEQUENCE);
  for (const RawGeneralName& name : names) {
    add_element(&sequence, name.tag, name.contents.data(), name.contents.size());
  }
  CBB_flush(&cbb);
  return finish(&cbb);
}

Der name_der(const std::vector<std::vector<RawAttribute>>& rdns) {
  CBB cbb, name, rdn, attribute;
  CBB_init(&cbb, 0);
  CBB_add_asn1(&cbb, &name, CBS_ASN1_SEQUENCE);
  for (const auto& attributes : rdns) {
    // 0x11 is SET. The attributes keep the order given, so a test can write one RDN in two orders.
    CBB_add_asn1(&name, &rdn, 0x11u | CBS_ASN1_CONSTRUCTED);
    for (const RawAttribute& raw : attributes) {
      CBB_add_asn1(&rdn, &attribute, CBS_ASN1_SEQUENCE);
      const std::uint8_t type[] = {0x55, 0x04, raw.type};
      add_element(&attribute, CBS_ASN1_OBJECT, type, sizeof type);
      add_element(&attribute, raw.tag, raw.value.data(), raw.value.size());
      CBB_flush(&rdn);
    }
    CBB_flush(&name);
  }
  CBB_flush(&cbb);
  return finish(&cbb);
}

}  // namespace kelvo::platform::tls::x509::testing
