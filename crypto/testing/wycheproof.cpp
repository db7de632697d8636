#include "crypto/testing/wycheproof.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kelvo::crypto::testing {
namespace {

[[noreturn]] void abort_test(const WycheproofTest& test, const std::string& key, const char* why) {
  std::fprintf(stderr, "wycheproof test %d: field %s %s\n", test.id, key.c_str(), why);
  std::abort();
}

// Unsigned numbers, and strings when asked; other members are skipped.
void collect(const nlohmann::json& object, bool strings, WycheproofTest& out) {
  for (const auto& [key, value] : object.items()) {
    if (strings && value.is_string()) {
      out.strings[key] = value.get<std::string>();
    } else if (value.is_number_unsigned()) {
      out.numbers[key] = value.get<std::uint64_t>();
    }
  }
}

}  // namespace

Bytes WycheproofTest::bytes(const std::string& key) const {
  const auto found = strings.find(key);
  if (found == strings.end()) {
    abort_test(*this, key, "is missing");
  }
  auto decoded = decode_hex(found->second);
  if (!decoded) {
    abort_test(*this, key, "is not hexadecimal");
  }
  return *decoded;
}

std::uint64_t WycheproofTest::number(const std::string& key) const {
  const auto found = numbers.find(key);
  if (found == numbers.end()) {
    abort_test(*this, key, "is missing");
  }
  return found->second;
}

std::filesystem::path wycheproof_root() {
  if (const char* root = std::getenv("KELVO_WYCHEPROOF"); root != nullptr && *root != '\0') {
    return root;
  }
  return KELVO_WYCHEPROOF_DIR;
}

std::expected<std::vector<WycheproofTest>, std::string> load_wycheproof(std::string_view file) {
  const auto path = wycheproof_root() / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(path.string() + ": cannot open");
  }
  const auto document = nlohmann::json::parse(in, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return std::unexpected(path.string() + ": not a JSON object");
  }
  std::vector<WycheproofTest> tests;
  try {
    for (const auto& group : document.at("testGroups")) {
      for (const auto& test : group.at("tests")) {
        WycheproofTest& out = tests.emplace_back();
        collect(group, false, out);
        collect(test, true, out);
        out.id = test.at("tcId").get<int>();
        out.result = test.at("result").get<std::string>();
      }
    }
    if (tests.size() != document.at("numberOfTests").get<std::size_t>()) {
      return std::unexpected(path.string() + ": numberOfTests does not match the tests");
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(path.string() + ": " + e.what());
  }
  return tests;
}

}  // namespace kelvo::crypto::testing
