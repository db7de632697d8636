/*
 * Turns one signing event into DER bytes held in a string. The timestamp becomes text first, so a
 * time out of range fails before any builder exists. The fields are then appended in order to one
 * open sequence, each closed before the next starts, and the finished buffer is copied out.
 */
#include "guest/yrs_cert/client_auth.hpp"

#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

namespace kelvo::guest::yrs_cert {

namespace {

using platform::Error;

constexpr CBS_ASN1_TAG kUtf8String = 0x0C;
constexpr CBS_ASN1_TAG kUtcTime = 0x17;
constexpr CBS_ASN1_TAG kExplicitZero = CBS_ASN1_CONTEXT_SPECIFIC | CBS_ASN1_CONSTRUCTED | 0;

// "YYMMDDhhmmssZ", or nothing outside the years UTCTime can hold.
std::optional<std::string> utc_time_text(std::chrono::system_clock::time_point at) {
  // Flooring, unlike truncation, keeps times before 1970 right: half a second before the epoch
  // becomes 691231235959Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const int year = static_cast<int>(date.year());
  if (year < 1950 || year > 2049) return std::nullopt;
  const std::chrono::hh_mm_ss time(seconds - day);
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", year % 100, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

// The flush writes the element's length and detaches it from the parent, which must happen before
// the local `element` goes out of scope.
bool add_element(CBB* parent, CBS_ASN1_TAG tag, std::string_view content) {
  CBB element;
  return CBB_add_asn1(parent, &element, tag) == 1 &&
         CBB_add_bytes(&element, reinterpret_cast<const std::uint8_t*>(content.data()), content.size()) == 1 &&
         CBB_flush(parent) == 1;
}

struct CbbCleanup {
  void operator()(CBB* cbb) const { CBB_cleanup(cbb); }
};

}  // namespace

platform::Result<std::string> encode_client_auth(std::string_view access_key_id, std::string_view signature,
                                                 std::chrono::system_clock::time_point signed_at,
                                                 std::optional<std::string_view> session_token) {
  const auto time = utc_time_text(signed_at);
  if (!time) {
    return std::unexpected(Error("time conversion failed: timestamp out of range for UTCTime (1950 to 2049)")
                               .with_context("auth_der utctime")
                               .with_context("build yrs_client_auth DER"));
  }
  CBB cbb;
  // Zeroing first makes the cleanup valid even when CBB_init fails.
  CBB_zero(&cbb);
  const std::unique_ptr<CBB, CbbCleanup> release(&cbb);
  CBB sequence;
  // The size is only a starting capacity; the builder grows when the content needs more.
  bool built = CBB_init(&cbb, 128 + access_key_id.size() + session_token.value_or("").size()) == 1 &&
               CBB_add_asn1(&cbb, &sequence, CBS_ASN1_SEQUENCE) == 1 &&
               add_element(&sequence, kUtf8String, access_key_id) &&
               add_element(&sequence, CBS_ASN1_OCTETSTRING, signature) && add_element(&sequence, kUtcTime, *time);
  // A token that is present but empty is still written, as an empty string inside the tag; only an
  // unset one leaves the tag out.
  if (built && session_token) {
    CBB tagged;
    built = CBB_add_asn1(&sequence, &tagged, kExplicitZero) == 1 && add_element(&tagged, kUtf8String, *session_token) &&
            CBB_flush(&sequence) == 1;
  }
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  if (!built || CBB_finish(&cbb, &data, &length) != 1) {
    return std::unexpected(Error("out of memory").with_context("build yrs_client_auth DER"));
  }
  std::string der(reinterpret_cast<const char*>(data), length);
  // CBB_finish hands the buffer over to the caller, so the builder's cleanup does not free it.
  OPENSSL_free(data);
  return der;
}

}  // namespace kelvo::guest::yrs_cert
