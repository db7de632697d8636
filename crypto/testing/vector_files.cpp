#include "crypto/testing/vector_files.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvo::crypto::testing {
namespace {

constexpr const char* kDefaultRoot = "/usr/lib/python3/dist-packages/cryptography_vectors";

}  // namespace

std::filesystem::path vectors_root() {
  if (const char* root = std::getenv("KELVO_CRYPTO_VECTORS"); root != nullptr && *root != '\0') {
    return root;
  }
  return kDefaultRoot;
}

std::expected<std::vector<VectorRecord>, std::string> load_vectors(std::string_view relative_path,
                                                                   const VectorSchema& schema) {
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
