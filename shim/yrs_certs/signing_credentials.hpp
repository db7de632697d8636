#pragma once

#include <optional>
#include <string>

namespace kelvo::shim::yrs_certs {

// What the node signs the file-system service's requests with; secrets,
// never logged.
struct SigningCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

}  // namespace kelvo::shim::yrs_certs
