#include "crypto/qiz-lc/crypto/fipsmodule/rsa/tests/rsa_labs_vectors.hpp"

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "crypto/testing/hex.hpp"
#include "crypto/testing/vector_files.hpp"

namespace qiz_lc_rsa_testing {
namespace {

using kelvo::crypto::testing::Bytes;

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Space-separated byte pairs, "..." marking an elided run; false for
// anything else.
bool append_hex_pairs(std::string_view line, LabsEntry& entry) {
  Bytes& out = entry.value;
  std::istringstream words{std::string(line)};
  std::string word;
  while (words >> word) {
    if (word == "...") {
      entry.abbreviated = true;
      continue;
    }
    const auto byte = kelvo::crypto::testing::decode_hex(word);
    if (word.size() != 2 || !byte) {
      return false;
    }
    out.push_back(byte->front());
  }
  return true;
}

}  // namespace

std::expected<std::vector<LabsEntry>, std::string> parse_rsa_labs_vectors(std::string_view text) {
  std::vector<LabsEntry> entries;
  bool in_preamble = true;
  int line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line_number++;
    const std::string_view line = trim(raw);
    if (line.starts_with('#')) {
      in_preamble = false;
      std::string_view heading = trim(line.substr(1));
      if (heading.ends_with(':')) {
        heading = trim(heading.substr(0, heading.size() - 1));
      }
      entries.push_back({std::string(heading), {}, line_number});
    } else if (!line.empty() && !in_preamble && line.find_first_not_of('=') != std::string_view::npos) {
      if (entries.empty() || !append_hex_pairs(line, entries.back())) {
        return std::unexpected("line " + std::to_string(line_number) + ": not hex byte pairs: " + std::string(line));
      }
    }
  }
  if (entries.empty()) {
    return std::unexpected("no headings");
  }
  return entries;
}

std::expected<std::vector<LabsEntry>, std::string> load_rsa_labs_vectors(std::string_view relative_path) {
  const auto path = kelvo::crypto::testing::vectors_root() / relative_path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(path.string() + ": cannot open");
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto entries = parse_rsa_labs_vectors(text.str());
  if (!entries) {
    return std::unexpected(path.string() + ": " + entries.error());
  }
  return entries;
}

std::vector<LabsCase> collect_labs_cases(const std::vector<LabsEntry>& entries, const std::string& terminal) {
  using kelvo::crypto::testing::encode_hex;
  std::vector<LabsCase> cases;
  KeyHex key;
  bool private_section = false;
  std::map<std::string, Bytes> fields;
  const std::map<std::string, std::string KeyHex::*> kKeyFields = {{"Modulus", &KeyHex::n},
                                                                   {"Public exponent", &KeyHex::e},
                                                                   {"Private exponent", &KeyHex::d},
                                                                   {"Prime 1", &KeyHex::p},
                                                                   {"Prime 2", &KeyHex::q},
                                                                   {"Prime exponent 1", &KeyHex::dmp1},
                                                                   {"Prime exponent 2", &KeyHex::dmq1},
                                                                   {"Coefficient", &KeyHex::iqmp}};
  for (const LabsEntry& entry : entries) {
    if (entry.abbreviated) {
      continue;
    }
    if (entry.heading.starts_with("Example")) {
      key = {};
      fields.clear();
    } else if (entry.heading == "Public key" || entry.heading == "Private key") {
      private_section = entry.heading == "Private key";
    } else if (entry.heading == "Exponent") {
      (private_section ? key.d : key.e) = encode_hex(entry.value);
    } else if (const auto it = kKeyFields.find(entry.heading); it != kKeyFields.end()) {
      key.*(it->second) = encode_hex(entry.value);
    } else if (!entry.value.empty() || entry.heading == terminal) {
      fields[entry.heading] = entry.value;
      if (entry.heading == terminal) {
        cases.push_back({key, fields, entry.line});
        fields.clear();
      }
    }
  }
  return cases;
}

namespace {

using kelvo::crypto::testing::VectorRecord;
using kelvo::crypto::testing::VectorSchema;

const VectorSchema kCavpSchema = {
    .required = {},
    .optional = {"n", "e", "d", "p", "q", "SHAAlg", "Msg", "S", "SaltVal", "Result", "EM with hash moved",
                 "EM with trailer wrong"},
    .flags = {"!!"},
    .record_start = {},
};

}  // namespace

// Some records of SigVer15EMTest.txt follow the previous one without a blank
// line; each test record starts with SHAAlg, so one is put before it.
std::expected<std::vector<VectorRecord>, std::string> load_cavp_records(const std::string& relative_path) {
  const auto path = kelvo::crypto::testing::vectors_root() / relative_path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(path.string() + ": cannot open");
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string separated;
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SHAAlg")) {
      separated += "\n";
    }
    separated += line + "\n";
  }
  auto records = kelvo::crypto::testing::parse_vectors(separated, kCavpSchema);
  if (!records) {
    return std::unexpected(relative_path + ": " + records.error());
  }
  return records;
}

std::vector<CavpSignature> cavp_signatures(const std::vector<VectorRecord>& records) {
  std::vector<CavpSignature> out;
  KeyHex key;
  for (const VectorRecord& record : records) {
    for (const auto& [name, field] :
         {std::pair{"n", &KeyHex::n}, std::pair{"e", &KeyHex::e}, std::pair{"d", &KeyHex::d}}) {
      if (record.has(name)) {
        key.*field = record.text(name);
      }
    }
    if (record.has("S")) {
      out.push_back({key, &record});
    }
  }
  return out;
}

const EVP_MD* cavp_md(const std::string& name) {
  static const std::map<std::string, const EVP_MD* (*)()> kDigests = {{"SHA1", EVP_sha1},
                                                                      {"SHA224", EVP_sha224},
                                                                      {"SHA256", EVP_sha256},
                                                                      {"SHA384", EVP_sha384},
                                                                      {"SHA512", EVP_sha512}};
  return kDigests.at(name)();
}

}  // namespace qiz_lc_rsa_testing
