#include "platform/tls/x509/tests/der_builder.hpp"

#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

namespace kelvo::platform::tls::x509::testing {
namespace {

Der finish(CBB* cbb) {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  CBB_finish(cbb, &data, &length);
  Der der(data, data + length);
  OPENSSL_free(data);
  return der;
}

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
  CBB cbb, sequence;
  CBB_init(&cbb, 0);
  CBB_add_asn1(&cbb, &sequence, CBS_ASN1_SEQUENCE);
  for (const std::string& name : names) {
    add_element(&sequence, CBS_ASN1_CONTEXT_SPECIFIC | 2, name.data(), name.size());
  }
  CBB_flush(&cbb);
  return finish(&cbb);
}

}  // namespace kelvo::platform::tls::x509::testing
