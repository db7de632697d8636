#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

// The client-authentication structure the guest presents when it connects to
// a network file system: who signed, the signature, when, and the session
// token, as DER.
namespace kelvo::guest::yrs_cert {

// SEQUENCE { UTF8String access key id, OCTET STRING signature text,
// UTCTime signed at, [0] EXPLICIT UTF8String session token OPTIONAL }.
// UTCTime holds the years 1950 to 2049 only; another time is refused rather
// than written as a year of the wrong century.
platform::Result<std::string> encode_client_auth(std::string_view access_key_id, std::string_view signature,
                                                 std::chrono::system_clock::time_point signed_at,
                                                 std::optional<std::string_view> session_token);

}  // namespace kelvo::guest::yrs_cert
