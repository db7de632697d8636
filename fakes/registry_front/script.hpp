#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "fakes/scripted_http/fault.hpp"
#include "platform/error/error.hpp"

namespace kelvo::fakes::registry_front {

// The form of a token answer.
enum class TokenShape {
  Both,         // {"token": T, "access_token": T, "expires_in": 300}
  AccessToken,  // {"access_token": T}
  EmptyToken,   // {"token": "", "access_token": T}; the empty token is the one issued
  Array,        // ["token", T]: no token an OAuth2 client can find
};

struct TokenAnswer {
  TokenShape shape = TokenShape::Both;
  std::optional<std::size_t> size;  // padded to exactly this many bytes
  unsigned status = 200;
};

// The stand-in's listeners, written into the script's addresses.
struct Addresses {
  std::string front;   // "127.0.0.1:<port>"
  std::string second;  // "127.0.0.2:<port>"
};

struct Script {
  std::string service = "registry-front";
  std::string realm;  // default "https://<front>/token"
  std::unordered_map<std::string, std::string> users;  // Basic credentials the token endpoint accepts
  std::unordered_set<std::string> refresh_tokens;      // accepted by the token endpoint's POST form
  TokenAnswer token_answer;
  scripted_http::FaultScript faults;
};

// The script of a JSON file, "{front}" and "{second}" in the realm and in
// fault header values replaced by the listeners' addresses:
//   {"service": "registry-front", "realm": "https://{front}/token",
//    "users": {"alice": "secret"}, "refresh_tokens": ["rt-1"],
//    "token_answer": {"shape": "both|access_token|empty_token|array", "size": 1048576, "status": 200},
//    "faults": {"/v2/app/blobs/sha256:...": {... as fakes/scripted_http/fault.hpp reads them}}}
// Faults play on the front listener only.
platform::Result<Script> read_script(const std::string& json, const Addresses& addresses);

}  // namespace kelvo::fakes::registry_front
