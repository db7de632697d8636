/*
 * Checks each stage of the presigned Connect request against values worked out apart from it: the
 * canonical query, the canonical request, the string to sign and the signature. The first test
 * spells the texts out and signs them with Botan's HMAC; the second varies the volume kind and the
 * time and looks at what changes.
 */
#include "shim/yrs_certs/presign.hpp"

#include <botan/hex.h>
#include <botan/mac.h>
#include <gtest/gtest.h>

namespace kelvo::shim::yrs_certs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Our own values, none of them anybody's.
const SigningCredentials kKeys{"KEYID0001", "secret/of+our=own", std::nullopt};
const SigningCredentials kKeysWithToken{"KEYID0001", "secret/of+our=own", "tok+en/with=signs"};
const ConnectRequest kRequest{"pk hash/+=", "fs-0123456789abcdef", "us-east-1", 1};
// The 999 ms must vanish: the expected date text ends in 235959Z.
const system_clock::time_point kAt = sys_days(2026y / 3 / 14) + 23h + 59min + 59s + 999ms;

// The part both cases share. Parameters are sorted by name, so a session token goes between
// X-Vrx-Expires and X-Vrx-SignedHeaders, which each case appends itself.
constexpr std::string_view kQuery =
    "Action=Connect&PublicKeyHash=pk%20hash%2F%2B%3D&X-Vrx-Algorithm=QIZ4-HMAC-SHA256&X-Vrx-Credential=KEYID0001%2F"
    "20260314%2Fus-east-1%2Fpliantvolume%2Fqiz4_request&X-Vrx-Date=20260314T235959Z&X-Vrx-Expires=86400";
constexpr std::string_view kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kScope = "20260314/us-east-1/pliantvolume/qiz4_request";

// The signing-key chain and the signature, by Botan.
std::string botan_signature(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service, std::string_view to_sign) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
  // final() leaves the MAC ready for another key, and unlock turns its result into a plain vector
  // that can serve as that key.
  auto sign = [&](std::vector<std::uint8_t> key, std::string_view message) {
    mac->set_key(key);
    mac->update(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    return Botan::unlock(mac->final());
  };
  // Each result keys the next step: date, region, service, the fixed ending, and last the string
  // to sign.
  auto key = sign(std::vector<std::uint8_t>(secret.begin(), secret.end()), date);
  for (const auto part : {region, service, std::string_view("qiz4_request")}) key = sign(key, part);
  return Botan::hex_encode(sign(key, to_sign), false);
}

TEST(YrsPresign, TheSignedQueryRequestAndSignature) {
  const struct {
    const char* name;
    const SigningCredentials& keys;
    std::string query;
    std::string to_sign_hash;
  } cases[] = {
      {"no session token", kKeys, std::string(kQuery) + "&X-Vrx-SignedHeaders=host",
       "bac53cb8e97be8d84ad4abd14651b496d020aa748d526eeed58ee628af7abcfa"},
      {"a session token", kKeysWithToken,
       std::string(kQuery) + "&X-Vrx-Security-Token=tok%2Ben%2Fwith%3Dsigns&X-Vrx-SignedHeaders=host",
       "d7a07364646e9f255ca31c754743b118eb9facdb975c20b2228b9cd147e96adf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_query(c.keys, kRequest, kAt), c.query);
    EXPECT_EQ(canonical_request(c.keys, kRequest, kAt),
              "GET\n/\n" + c.query + "\nhost:fs-0123456789abcdef\nhost\n" + std::string(kEmptyHash));
    // Built here and not taken from string_to_sign, so the signature expected below does not rest
    // on the code under test.
    const std::string to_sign = "QIZ4-HMAC-SHA256\n20260314T235959Z\n" + std::string(kScope) + "\n" + c.to_sign_hash;
    EXPECT_EQ(string_to_sign(c.keys, kRequest, kAt), to_sign);
    EXPECT_EQ(presign_connect(c.keys, kRequest, kAt),
              botan_signature("QIZ4secret/of+our=own", "20260314", "us-east-1", "pliantvolume", to_sign));
  }
}

TEST(YrsPresign, TheKindPicksTheServiceAndTheSecondTheSignature) {
  for (const std::int32_t kind : {0, 1, 3, 4, 5}) {
    ConnectRequest request = kRequest;
    request.volume_kind = kind;
    // Of the kinds tried, only 4 selects tesselfiles; 0, 1, 3 and 5 get pliantvolume.
    const std::string service = kind == 4 ? "tesselfiles" : "pliantvolume";
    const std::string to_sign = string_to_sign(kKeys, request, kAt);
    EXPECT_NE(to_sign.find("/us-east-1/" + service + "/qiz4_request\n"), std::string::npos) << kind;
    EXPECT_EQ(presign_connect(kKeys, request, kAt),
              botan_signature("QIZ4secret/of+our=own", "20260314", "us-east-1", service, to_sign))
        << kind;
  }
  // Signing has a resolution of one second: 23:59:59.000 and 23:59:59.999 sign alike, while one
  // second more changes the signature and rolls the date over.
  const auto same_second = sys_days(2026y / 3 / 14) + 23h + 59min + 59s;
  EXPECT_EQ(presign_connect(kKeys, kRequest, same_second), presign_connect(kKeys, kRequest, kAt));
  EXPECT_NE(presign_connect(kKeys, kRequest, same_second + 1s), presign_connect(kKeys, kRequest, kAt));
  EXPECT_EQ(format_vrx_datetime(same_second + 1s), "20260315T000000Z");
  // Unreserved characters stay as they are; a space becomes %20, not a plus sign, and a two-byte
  // UTF-8 character is escaped byte by byte.
  EXPECT_EQ(percent_encode("aZ09-._~ /\xc3\xa9\n"), "aZ09-._~%20%2F%C3%A9%0A");
}

}  // namespace
}  // namespace kelvo::shim::yrs_certs
