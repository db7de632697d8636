/*
 * Feeds hand-written protobuf bytes to decode_sign_request and compares either the decoded path
 * and kind or the error text.
 */
#include "shim/yrs_certs/sign_requests.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::yrs_certs {
namespace {

TEST(YrsCertRequests, WhatTheGuestSendsIsDecodedStrictly) {
  const std::string prefix = "Decode message failed. failed to decode qiz.sandboxruntime.YrsCertSignRequest: ";
  // Tag 0x28 is field 5 as a varint. In the case past int32, 80 80 80 80 08 is 8 << 28 =
  // 2147483648, one above the largest int32. The lone 0x80 announces a further byte that never
  // comes.
  const struct {
    const char* name;
    std::string bytes;
    std::string result;  // the mount path and kind, or the error
  } cases[] = {
      {"fields and an unknown one", std::string("\x0A\x02/m\x28\x04\x38\x07", 8), "/m 4"},
      {"a negative kind", std::string("\x0A\x02/m\x28\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 15), "/m -1"},
      {"a kind past int32", std::string("\x28\x80\x80\x80\x80\x08", 6), prefix + "volume_kind is outside int32"},
      {"a mount path that is not UTF-8", std::string("\x0A\x01\xFF", 3), prefix + "malformed or not UTF-8"},
      {"not a message", "\x80", prefix + "malformed or not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = decode_sign_request(c.bytes);
    EXPECT_EQ(request ? request->mount_path() + " " + std::to_string(request->kind()) : request.error().to_string(),
              c.result);
  }
}

}  // namespace
}  // namespace kelvo::shim::yrs_certs
