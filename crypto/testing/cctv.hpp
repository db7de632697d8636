// Reads the CCTV text vectors (by default ../shared/vectors/cctv/): files of
// "name = value" lines, where a name may repeat and a value may itself hold
// " = " (the last one separates), and lists of one hex value a line, plain
// or gzip-compressed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

// KELVO_CCTV when set, else the configured shared vector directory's cctv/.
std::filesystem::path cctv_root();

struct CctvValues {
  std::vector<std::pair<std::string, std::string>> entries;  // in file order

  // The hex value of the nth line with this name; aborts the test program
  // when there is none or it is not hex.
  Bytes bytes(std::string_view name, int occurrence = 0) const;
};

// Every line of the file, in order; blank lines separate nothing.
std::expected<CctvValues, std::string> load_cctv_values(std::string_view relative_path);

// One value a line. A name ending in .gz is read from the copy the build
// unpacked (KELVO_CCTV_UNPACKED overrides where those copies are).
std::expected<std::vector<Bytes>, std::string> load_cctv_hex_lines(std::string_view relative_path);

}  // namespace kelvo::crypto::testing
