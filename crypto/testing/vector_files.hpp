// Finds and reads the published vector files (Debian's
// python3-cryptography-vectors: NIST CAVP and RFC vectors, data only).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <qiz-lc/base.h>

#include "crypto/testing/vectors.hpp"

namespace kelvo::crypto::testing {

// KELVO_CRYPTO_VECTORS when set, else where the Debian package installs them.
std::filesystem::path vectors_root();

// A vector file and the digest its records are for.
struct DigestVectorFile {
  const char* path;
  const EVP_MD* (*md)();
  std::size_t records = 0;  // how many it holds, where a test checks the count
};

// Reads root/relative_path strictly against the schema.
std::expected<std::vector<VectorRecord>, std::string> load_vectors(std::string_view relative_path,
                                                                   const VectorSchema& schema);

}  // namespace kelvo::crypto::testing
