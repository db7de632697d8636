/*
 * Decodes the extensions of a certificate into the fields that the name and path checks read
 * later. parse_extensions walks the list, refuses repeats, and looks each OID up in kHandlers; the
 * handler found there gets the contents of the extension's OCTET STRING and must account for its
 * outer element to the last byte. Handlers share no state but the Certificate they fill. The first
 * error ends the walk, and fields filled before it stay filled, so the certificate is usable only
 * after success.
 */
#include "platform/tls/x509/extensions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <unordered_set>

#include "platform/tls/x509/der.hpp"

namespace kelvo::platform::tls::x509 {
namespace {

// OIDs are held as their DER contents without tag and length, the same form CBS_get_asn1 leaves in
// `oid`. The first byte packs two arcs, so 0x55 is 2 * 40 + 5 and the bytes 55 1d 13 stand for
// 2.5.29.19.
constexpr std::array<std::uint8_t, 3> kBasicConstraints{0x55, 0x1d, 0x13};
constexpr std::array<std::uint8_t, 3> kKeyUsage{0x55, 0x1d, 0x0f};
constexpr std::array<std::uint8_t, 3> kExtKeyUsage{0x55, 0x1d, 0x25};
constexpr std::array<std::uint8_t, 3> kSubjectAltName{0x55, 0x1d, 0x11};
constexpr std::array<std::uint8_t, 3> kNameConstraints{0x55, 0x1d, 0x1e};
constexpr std::array<std::uint8_t, 3> kAuthorityKeyId{0x55, 0x1d, 0x23};
constexpr std::array<std::uint8_t, 3> kSubjectKeyId{0x55, 0x1d, 0x0e};
constexpr std::array<std::uint8_t, 8> kServerAuth{0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};

// Only directoryName carries the constructed bit: Name is a CHOICE, so its [4] tag is explicit and
// wraps a whole Name, while the other four tags replace that of a primitive string.
constexpr CBS_ASN1_TAG kContext = CBS_ASN1_CONTEXT_SPECIFIC;
constexpr CBS_ASN1_TAG kRfc822NameTag = kContext | 1;
constexpr CBS_ASN1_TAG kDnsNameTag = kContext | 2;
constexpr CBS_ASN1_TAG kDirectoryNameTag = kContext | CBS_ASN1_CONSTRUCTED | 4;
constexpr CBS_ASN1_TAG kUriTag = kContext | 6;
constexpr CBS_ASN1_TAG kIpAddressTag = kContext | 7;

using Parsed = std::expected<void, CertError>;
const auto kMalformed = std::unexpected(CertError::kMalformed);

// dNSName, rfc822Name and URI entries are IA5Strings; control characters (NUL
// among them) and bytes outside ASCII would let one name read as another.
bool get_ascii_name(CBS contents, std::string* out) {
  Bytes bytes = der::view(contents);
  // The lower bound shuts out the space as well. Empty contents fail too, so general_subtrees,
  // where an empty base has a meaning, tests the length before calling.
  if (bytes.empty() || !std::ranges::all_of(bytes, [](std::uint8_t c) { return c > 0x20 && c < 0x7f; })) {
    return false;
  }
  out->assign(bytes.begin(), bytes.end());
  return true;
}

// One GeneralName: its tag and contents.
bool get_general_name(CBS* names, CBS_ASN1_TAG* tag, CBS* contents) {
  std::size_t header = 0;
  // The element comes back with its header still on, so the header is skipped to leave the value
  // alone in `contents`.
  return CBS_get_any_asn1_element(names, contents, tag, &header) && CBS_skip(contents, header);
}

// A directoryName holds one whole Name.
bool get_directory_name(CBS contents, DistinguishedName* out) {
  return get_distinguished_name(&contents, out) && CBS_len(&contents) == 0;
}

Parsed subject_alt_name(CBS value, Certificate& certificate) {
  CBS names;
  if (!CBS_get_asn1(&value, &names, CBS_ASN1_SEQUENCE) || CBS_len(&value) != 0 || CBS_len(&names) == 0) {
    return kMalformed;
  }
  while (CBS_len(&names) > 0) {
    CBS_ASN1_TAG tag = 0;
    CBS contents;
    if (!get_general_name(&names, &tag, &contents)) {
      return kMalformed;
    }
    bool read = true;
    if (tag == kDnsNameTag) {
      // The entry is appended first and then filled in place, so a failed read leaves an empty one
      // behind in the certificate.
      read = get_ascii_name(contents, &certificate.dns_names.emplace_back());
    } else if (tag == kRfc822NameTag) {
      read = get_ascii_name(contents, &certificate.email_addresses.emplace_back());
    } else if (tag == kUriTag) {
      read = get_ascii_name(contents, &certificate.uris.emplace_back());
    } else if (tag == kDirectoryNameTag) {
      read = get_directory_name(contents, &certificate.directory_names.emplace_back());
    } else if (tag == kIpAddressTag) {
      // A name holds a bare address of 4 or 16 bytes; the address and mask pairs of 8 or 32 bytes
      // belong to name constraints only.
      Bytes address = der::view(contents);
      read = address.size() == 4 || address.size() == 16;
      certificate.ip_addresses.emplace_back(address.begin(), address.end());
    }
    if (!read) {
      return kMalformed;
    }
  }
  return {};
}

// A mask is a run of ones followed by zeros (RFC 5280 section 4.2.1.10's CIDR form).
bool contiguous(Bytes mask) {
  bool zero_seen = false;
  for (std::uint8_t byte : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && zero_seen) {
        return false;
      }
      zero_seen = zero_seen || !one;
    }
  }
  return true;
}

Parsed general_subtrees(CBS subtrees, NameSubtrees& out) {
  if (CBS_len(&subtrees) == 0) {
    return kMalformed;
  }
  while (CBS_len(&subtrees) > 0) {
    CBS subtree, contents;
    CBS_ASN1_TAG tag = 0;
    // minimum must be 0 (so absent in DER) and maximum absent.
    if (!CBS_get_asn1(&subtrees, &subtree, CBS_ASN1_SEQUENCE) || !get_general_name(&subtree, &tag, &contents) ||
        CBS_len(&subtree) != 0) {
      return kMalformed;
    }
    if (tag == kDnsNameTag) {
      // An empty base constrains every name. Bases are kept in lower case for comparison.
      std::string& name = out.dns.emplace_back();
      if (CBS_len(&contents) != 0 && !get_ascii_name(contents, &name)) {
        return kMalformed;
      }
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    } else if (tag == kRfc822NameTag || tag == kUriTag) {
      // As for DNS names, an empty base constrains every name of its form.
      std::string& base = (tag == kUriTag ? out.uri : out.email).emplace_back();
      // Case is kept here, unlike for DNS bases, because the local part of a mailbox base compares
      // exactly; host comparisons fold case themselves.
      if (CBS_len(&contents) != 0 && !get_ascii_name(contents, &base)) {
        return kMalformed;
      }
    } else if (tag == kDirectoryNameTag) {
      if (!get_directory_name(contents, &out.directory.emplace_back())) {
        return kMalformed;
      }
    } else if (tag == kIpAddressTag) {
      std::size_t half = CBS_len(&contents) / 2;
      Bytes bytes = der::view(contents);
      if ((bytes.size() != 8 && bytes.size() != 32) || !contiguous(bytes.subspan(half))) {
        return kMalformed;
      }
      out.ip.push_back({{bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half)},
                        {bytes.begin() + static_cast<std::ptrdiff_t>(half), bytes.end()}});
    }
  }
  return {};
}

Parsed name_constraints(CBS value, Certificate& certificate) {
  CBS constraints, subtrees;
  int present = 0;
  NameConstraints result;
  if (!CBS_get_asn1(&value, &constraints, CBS_ASN1_SEQUENCE) || CBS_len(&value) != 0) {
    return kMalformed;
  }
  // An absent optional field is a success with `present` at 0, and nothing is consumed. Fields in
  // the wrong order are therefore caught by the final length test: with [1] ahead of [0], the [0]
  // is left over.
  if (!CBS_get_optional_asn1(&constraints, &subtrees, &present, kContext | CBS_ASN1_CONSTRUCTED | 0)) {
    return kMalformed;
  }
  if (present) {
    if (auto parsed = general_subtrees(subtrees, result.permitted); !parsed) return parsed;
  }
  if (!CBS_get_optional_asn1(&constraints, &subtrees, &present, kContext | CBS_ASN1_CONSTRUCTED | 1)) {
    return kMalformed;
  }
  if (present) {
    if (auto parsed = general_subtrees(subtrees, result.excluded); !parsed) return parsed;
  }
  if (CBS_len(&constraints) != 0) {
    return kMalformed;
  }
  // Stored only once both lists have been read, so a malformed extension never leaves half of its
  // constraints behind.
  certificate.name_constraints = std::move(result);
  return {};
}

Parsed basic_constraints(CBS value, Certificate& certificate) {
  CBS sequence;
  BasicConstraints result;
  if (!CBS_get_asn1(&value, &sequence, CBS_ASN1_SEQUENCE) || CBS_len(&value) != 0) {
    return kMalformed;
  }
  // cA is DEFAULT FALSE, so DER leaves it out when false and the sequence may be empty or start
  // with the path length.
  if (CBS_peek_asn1_tag(&sequence, CBS_ASN1_BOOLEAN)) {
    int is_ca = 0;
    if (!CBS_get_asn1_bool(&sequence, &is_ca)) {
      return kMalformed;
    }
    result.is_ca = is_ca != 0;
  }
  if (CBS_len(&sequence) != 0) {
    std::uint64_t length = 0;
    if (!CBS_get_asn1_uint64(&sequence, &length) || CBS_len(&sequence) != 0) {
      return kMalformed;
    }
    // Without this field path_length stays unset, which check_issuer_role takes as no limit; a
    // stored 0 is different and allows no further intermediates that are not self-issued.
    result.path_length = length;
  }
  certificate.basic_constraints = result;
  return {};
}

Parsed key_usage(CBS value, Certificate& certificate) {
  CBS bits;
  std::uint8_t unused = 0;
  // The first byte of a BIT STRING counts the unused bits at its end, hence at most 7. Two bytes
  // of bits at most follow, which is what `usage` can hold.
  if (!CBS_get_asn1(&value, &bits, CBS_ASN1_BITSTRING) || CBS_len(&value) != 0 || !CBS_get_u8(&bits, &unused) ||
      unused > 7 || CBS_len(&bits) == 0 || CBS_len(&bits) > 2) {
    return kMalformed;
  }
  std::uint16_t usage = 0;
  for (std::size_t i = 0; i < CBS_len(&bits); ++i) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (CBS_data(&bits)[i] & (0x80u >> bit)) {
        // ASN.1 numbers bits from the top of the first byte, and bit n there becomes bit n of
        // `usage`. A byte of 0x06 has named bits 5 and 6 set, giving 0x60.
        usage = static_cast<std::uint16_t>(usage | (1u << (i * 8 + bit)));
      }
    }
  }
  certificate.key_usage = usage;
  return {};
}

Parsed ext_key_usage(CBS value, Certificate& certificate) {
  CBS purposes, oid;
  if (!CBS_get_asn1(&value, &purposes, CBS_ASN1_SEQUENCE) || CBS_len(&value) != 0 || CBS_len(&purposes) == 0) {
    return kMalformed;
  }
  // The result has three states: unset without the extension, true when serverAuth is listed, and
  // false when only other purposes are. check_path_rules refuses only false. The loop runs on
  // after a match so that later entries are still checked for form.
  bool server_auth = false;
  while (CBS_len(&purposes) > 0) {
    if (!CBS_get_asn1(&purposes, &oid, CBS_ASN1_OBJECT)) {
      return kMalformed;
    }
    server_auth = server_auth || der::equals(oid, kServerAuth);
  }
  certificate.server_auth_usage = server_auth;
  return {};
}

Parsed authority_key_id(CBS value, Certificate& certificate) {
  CBS sequence, key_id;
  int present = 0;
  if (!CBS_get_asn1(&value, &sequence, CBS_ASN1_SEQUENCE) || CBS_len(&value) != 0 ||
      !CBS_get_optional_asn1(&sequence, &key_id, &present, kContext | 0)) {
    return kMalformed;
  }
  // Only the key identifier is taken; the issuer and serial number that may follow it are not
  // read, and without an identifier the field stays unset.
  if (present) {
    certificate.authority_key_id = der::view(key_id);
  }
  return {};
}

Parsed subject_key_id(CBS value, Certificate& certificate) {
  CBS key_id;
  if (!CBS_get_asn1(&value, &key_id, CBS_ASN1_OCTETSTRING) || CBS_len(&value) != 0) {
    return kMalformed;
  }
  certificate.subject_key_id = der::view(key_id);
  return {};
}

struct Handler {
  Bytes oid;
  Parsed (*parse)(CBS value, Certificate& certificate);
};

// Being listed here is what makes an extension known, so a critical one is accepted once its
// handler succeeds. Add an entry only together with code that enforces what the extension demands.
const Handler kHandlers[] = {
    {kBasicConstraints, basic_constraints}, {kKeyUsage, key_usage},
    {kExtKeyUsage, ext_key_usage},          {kSubjectAltName, subject_alt_name},
    {kNameConstraints, name_constraints},   {kAuthorityKeyId, authority_key_id},
    {kSubjectKeyId, subject_key_id},
};

}  // namespace

std::expected<void, CertError> parse_extensions(CBS extensions, Certificate& certificate) {
  if (CBS_len(&extensions) == 0) {
    return kMalformed;
  }
  // The views point into the input bytes, which outlive this call's use of them. Hashing keeps a
  // long list from costing a comparison of every pair.
  std::unordered_set<std::string_view> seen;
  while (CBS_len(&extensions) > 0) {
    CBS extension, oid, value;
    int critical = 0;
    if (!CBS_get_asn1(&extensions, &extension, CBS_ASN1_SEQUENCE) || !CBS_get_asn1(&extension, &oid, CBS_ASN1_OBJECT)) {
      return kMalformed;
    }
    if (CBS_peek_asn1_tag(&extension, CBS_ASN1_BOOLEAN) && !CBS_get_asn1_bool(&extension, &critical)) {
      return kMalformed;
    }
    if (!CBS_get_asn1(&extension, &value, CBS_ASN1_OCTETSTRING) || CBS_len(&extension) != 0) {
      return kMalformed;
    }
    // RFC 5280 section 4.2: an extension appears at most once.
    if (!seen.emplace(reinterpret_cast<const char*>(CBS_data(&oid)), CBS_len(&oid)).second) {
      return kMalformed;
    }
    const Handler* handler =
        std::ranges::find_if(kHandlers, [&](const Handler& entry) { return der::equals(oid, entry.oid); });
    if (handler == std::ranges::end(kHandlers)) {
      // An unknown extension that is not critical is passed over, but its OID is already in
      // `seen`, so a second copy is still refused.
      if (critical) {
        return std::unexpected(CertError::kUnknownCriticalExtension);
      }
      continue;
    }
    if (auto parsed = handler->parse(value, certificate); !parsed) {
      return parsed;
    }
  }
  return {};
}

}  // namespace kelvo::platform::tls::x509
