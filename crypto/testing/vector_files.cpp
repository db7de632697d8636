#include "crypto/testing/vector_files.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvo::crypto::testing {
namespace {

constexpr const char* kDefaultRoot = "/usr/lib/python3/dist-packages/cryptography_vectors";

constexpr std::string_view kOtherLibraries[] = {
    "openssl", "boringssl", "libressl", "aws-lc", "awslc",     "botan",  "nss",
    "gnutls",  "mbedtls",   "wolfssl",  "nettle", "libgcrypt", "pyca",   "cryptography",
};

}  // namespace

std::filesystem::path vectors_root() {
  if (const char* root = std::getenv("KELVO_CRYPTO_VECTORS"); root != nullptr && *root != '\0') {
    return root;
  }
  return kDefaultRoot;
}

bool names_another_library(std::string_view relative_path) {
  std::string lower(relative_path);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& segment : std::filesystem::path(lower)) {
    const std::string name = segment.string();
    for (std::string_view library : kOtherLibraries) {
      // A library name as a word of the file or directory name.
      for (auto at = name.find(library); at != std::string::npos; at = name.find(library, at + 1)) {
        const auto end = at + library.size();
        const bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(name[at - 1]));
        const bool ends = end == name.size() || !std::isalpha(static_cast<unsigned char>(name[end]));
        if (starts && ends) {
          return true;
        }
      }
    }
  }
  return false;
}

std::expected<std::vector<VectorRecord>, std::string> load_vectors(std::string_view relative_path,
                                                                   const VectorSchema& schema) {
  if (names_another_library(relative_path)) {
    return std::unexpected(std::string(relative_path) + ": named after another crypto library");
  }
  const auto path = vectors_root() / relative_path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(path.string() + ": cannot open");
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto records = parse_vectors(text.str(), schema);
  if (!records) {
    return std::unexpected(path.string() + ": " + records.error());
  }
  return records;
}

}  // namespace kelvo::crypto::testing
