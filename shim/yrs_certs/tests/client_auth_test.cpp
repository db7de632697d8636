/*
 * Compares encode_client_auth's output with DER spelled out byte by byte: a sequence of key id,
 * signature, UTC time and, when given, the session token. The cases cover short and long length
 * forms and years near both ends of what UTCTime can hold, then times just outside, which must
 * fail.
 */
#include "guest/yrs_cert/client_auth.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::yrs_certs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const std::string kSignature(64, 'f');

sys_time<milliseconds> at(year_month_day date, milliseconds time_of_day) { return sys_days(date) + time_of_day; }

// Header octets then content, so that every length is visible in the test.
std::string tlv(std::string_view header, std::string_view content) { return std::string(header) + std::string(content); }

TEST(YrsPresign, ClientAuthIsDerWithAUtcTimeOfItsCentury) {
  const auto late = at(2026y / 3 / 14, 23h + 59min + 59s + 999ms);
  const std::string token200(200, 'T');
  const std::string head = tlv("\x0C\x04", "AKID") + tlv("\x04\x40", kSignature);
  // The outer length adds up the parts: 6 bytes for the key id, 66 for the signature and 15 for
  // the time make 87, or 0x57. A 200-byte token takes 203 with its long-form header and 206 in its
  // wrapper, and 87 + 206 = 293, or 0x0125.
  const struct {
    const char* name;
    sys_time<milliseconds> time;
    std::optional<std::string_view> token;
    std::string der;
  } cases[] = {
      {"no token", late, std::nullopt, tlv("\x30\x57", head + tlv("\x17\x0D", "260314235959Z"))},
      {"a short token", late, "a+/=",
       tlv("\x30\x5F", head + tlv("\x17\x0D", "260314235959Z") + tlv("\xA0\x06", tlv("\x0C\x04", "a+/=")))},
      {"a 200-byte token", at(2049y / 12 / 31, 23h + 59min + 59s), token200,
       tlv("\x30\x82\x01\x25", head + tlv("\x17\x0D", "491231235959Z") + tlv("\xA0\x81\xCB", tlv("\x0C\x81\xC8", token200)))},
      {"the first second of 1950", at(1950y / 1 / 1, 0ms), std::nullopt,
       tlv("\x30\x57", head + tlv("\x17\x0D", "500101000000Z"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto der = guest::yrs_cert::encode_client_auth("AKID", kSignature, c.time, c.token);
    ASSERT_TRUE(der) << der.error().to_string();
    EXPECT_EQ(*der, c.der);
  }
  // UTCTime reads years 50 to 99 as 19xx and 00 to 49 as 20xx. The 1949 time is one millisecond
  // early, so rounding it up would let it in.
  for (const auto outside : {at(2050y / 1 / 1, 0ms), at(1949y / 12 / 31, 23h + 59min + 59s + 999ms)}) {
    const auto der = guest::yrs_cert::encode_client_auth("AKID", kSignature, outside, std::nullopt);
    ASSERT_FALSE(der);
    EXPECT_EQ(der.error().to_string(),
              "build yrs_client_auth DER: auth_der utctime: time conversion failed: timestamp out of range for "
              "UTCTime (1950 to 2049)");
  }
}

}  // namespace
}  // namespace kelvo::shim::yrs_certs
