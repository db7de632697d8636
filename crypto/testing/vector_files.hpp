// Finds and reads the published vector files (Debian's
// python3-cryptography-vectors: NIST CAVP and RFC vectors, data only).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/testing/vectors.hpp"

namespace kelvo::crypto::testing {

// KELVO_CRYPTO_VECTORS when set, else where the Debian package installs them.
std::filesystem::path vectors_root();

// Reads root/relative_path strictly against the schema.
std::expected<std::vector<VectorRecord>, std::string> load_vectors(std::string_view relative_path,
                                                                   const VectorSchema& schema);

}  // namespace kelvo::crypto::testing
