// Reads the published DH and DSA vector files: "[section]" headers, values
// shared by the records that follow (such as P, Q and G), and records that
// begin with a given key. Each record holds the shared values, its own and
// "section", the last header seen.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/testing/vector_files.hpp"

namespace qiz_lc_ff_testing {

using FfRecord = std::map<std::string, std::string>;

inline std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// Empty when the file cannot be read.
inline std::vector<FfRecord> read_ff_records(const std::string& relative_path, const std::string& record_start) {
  std::ifstream in(kelvo::crypto::testing::vectors_root() / relative_path);
  std::vector<FfRecord> records;
  FfRecord shared;
  bool in_record = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = trimmed(line);
    if (text.empty() || text[0] == '#') {
      continue;
    }
    if (text[0] == '[') {
      in_record = false;
      shared = {{"section", text}};
      continue;
    }
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = trimmed(std::string_view(text).substr(0, equals));
    const std::string value = trimmed(std::string_view(text).substr(equals + 1));
    if (key == record_start) {
      records.push_back(shared);
      in_record = true;
    }
    (in_record ? records.back() : shared)[key] = value;
  }
  return records;
}

}  // namespace qiz_lc_ff_testing
