#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "shim/yrs_certs/signing_credentials.hpp"

// The signature of a presigned "Connect" request for a network file system,
// which the guest presents instead of holding credentials itself.
namespace kelvo::shim::yrs_certs {

// What the guest asks to have signed.
struct ConnectRequest {
  std::string_view public_key_hash;
  std::string_view fs_id;
  std::string_view region;
  std::int32_t volume_kind;  // 4: object-storage-backed files, else the network file system
};

// "%Y%m%dT%H%M%SZ" and "%Y%m%d" of `at` in UTC, to the second.
std::string format_vrx_datetime(std::chrono::system_clock::time_point at);
std::string format_vrx_date(std::chrono::system_clock::time_point at);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view value);

// The sorted query of the presigned request, its canonical form and the
// text that is signed: exposed so that each step can be checked.
std::string canonical_query(const SigningCredentials& credentials, const ConnectRequest& request,
                            std::chrono::system_clock::time_point at);
std::string canonical_request(const SigningCredentials& credentials, const ConnectRequest& request,
                              std::chrono::system_clock::time_point at);
std::string string_to_sign(const SigningCredentials& credentials, const ConnectRequest& request,
                           std::chrono::system_clock::time_point at);

// The signature, as 64 lower-case hex digits.
std::string presign_connect(const SigningCredentials& credentials, const ConnectRequest& request,
                            std::chrono::system_clock::time_point at);

}  // namespace kelvo::shim::yrs_certs
