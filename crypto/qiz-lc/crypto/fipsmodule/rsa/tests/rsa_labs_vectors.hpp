// Strict reader of the RSA Laboratories layout of the PKCS #1 v2.1 vectors
// (pkcs-1v2-1d2-vec and the v1.5 files beside it): free text up to the first
// '#' line, then '#' headings each followed by lines of hex byte pairs. Also
// the records of the CAVP RSA signature files.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <qiz-lc/digest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_testing.hpp"
#include "crypto/testing/hex.hpp"
#include "crypto/testing/vectors.hpp"

namespace qiz_lc_rsa_testing {

// A heading without its '#', surrounding blanks and final ':', and the bytes
// of the hex lines under it (empty for a heading without any). A value the
// file elides with "..." is marked abbreviated and cannot be used.
struct LabsEntry {
  std::string heading;
  kelvo::crypto::testing::Bytes value;
  int line = 0;
  bool abbreviated = false;
};

// A line after the preamble that is neither blank, a heading, a rule of '='
// nor hex pairs is an error that names it.
std::expected<std::vector<LabsEntry>, std::string> parse_rsa_labs_vectors(std::string_view text);
// Reads the file under the published vectors' root.
std::expected<std::vector<LabsEntry>, std::string> load_rsa_labs_vectors(std::string_view relative_path);

// One example: the key in force and the fields named since the previous
// example, ended by the heading terminal.
struct LabsCase {
  KeyHex key;
  std::map<std::string, kelvo::crypto::testing::Bytes> fields;
  int line = 0;
};

// Keys come from "Public key" / "Private key" sections ("Exponent" is e in
// the first, d in the second); a heading starting "Example" starts a new key.
std::vector<LabsCase> collect_labs_cases(const std::vector<LabsEntry>& entries, const std::string& terminal);

// The records of a CAVP RSA signature file under the published vectors'
// root.
std::expected<std::vector<kelvo::crypto::testing::VectorRecord>, std::string> load_cavp_records(
    const std::string& relative_path);

// Every key and record of a CAVP signature file, the key numbers carried
// from the records that set them.
struct CavpSignature {
  KeyHex key;
  const kelvo::crypto::testing::VectorRecord* record;
};

std::vector<CavpSignature> cavp_signatures(const std::vector<kelvo::crypto::testing::VectorRecord>& records);

// The digest of a CAVP SHAAlg name ("SHA1" ... "SHA512").
const EVP_MD* cavp_md(const std::string& name);

}  // namespace qiz_lc_rsa_testing
