// Reads Wycheproof AEAD test files (aead_test_schema_v1) from
// ../shared/vectors/wycheproof/ (KELVO_WYCHEPROOF overrides the directory).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

struct WycheproofAeadCase {
  int id = 0;
  std::string comment;
  Bytes key;
  Bytes iv;
  Bytes aad;
  Bytes msg;
  Bytes ct;
  Bytes tag;
  bool valid = false;  // "valid"; "invalid" cases must be refused
};

std::filesystem::path wycheproof_root();

// Strict: a missing field, bad hex or a result other than "valid" and
// "invalid" is an error.
std::expected<std::vector<WycheproofAeadCase>, std::string> load_wycheproof_aead(std::string_view file_name);

}  // namespace kelvo::crypto::testing
