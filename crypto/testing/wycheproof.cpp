#include "crypto/testing/wycheproof.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace kelvo::crypto::testing {

std::filesystem::path wycheproof_root() {
  if (const char* root = std::getenv("KELVO_WYCHEPROOF"); root != nullptr && *root != '\0') {
    return root;
  }
  return KELVO_WYCHEPROOF_DEFAULT_ROOT;
}

std::expected<std::vector<WycheproofAeadCase>, std::string> load_wycheproof_aead(std::string_view file_name) {
  const auto path = wycheproof_root() / file_name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(path.string() + ": cannot open");
  }
  std::vector<WycheproofAeadCase> cases;
  try {
    const auto document = nlohmann::json::parse(in);
    for (const auto& group : document.at("testGroups")) {
      for (const auto& test : group.at("tests")) {
        WycheproofAeadCase c;
        c.id = test.at("tcId").get<int>();
        c.comment = test.at("comment").get<std::string>();
        const std::string result = test.at("result").get<std::string>();
        if (result != "valid" && result != "invalid") {
          return std::unexpected(path.string() + ": case " + std::to_string(c.id) + ": result " + result);
        }
        c.valid = result == "valid";
        for (auto [field, out] : {std::pair{"key", &c.key}, {"iv", &c.iv}, {"aad", &c.aad}, {"msg", &c.msg},
                                  {"ct", &c.ct}, {"tag", &c.tag}}) {
          auto bytes = decode_hex(test.at(field).get<std::string>());
          if (!bytes) {
            return std::unexpected(path.string() + ": case " + std::to_string(c.id) + ": " + field + ": " +
                                   bytes.error());
          }
          *out = std::move(*bytes);
        }
        cases.push_back(std::move(c));
      }
    }
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(path.string() + ": " + error.what());
  }
  return cases;
}

}  // namespace kelvo::crypto::testing
