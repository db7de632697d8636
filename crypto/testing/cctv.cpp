#include "crypto/testing/cctv.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "build_paths.hpp"

namespace kelvo::crypto::testing {
namespace {

std::expected<std::filesystem::path, std::string> existing(std::string_view relative_path) {
  const auto root = cctv_root();
  // A tree cloned away from the shared vectors must fail here, not skip.
  if (std::error_code ec; !std::filesystem::is_directory(root, ec)) {
    return std::unexpected(root.string() +
                           ": no CCTV vector directory (configure with -DKELVO_SHARED_VECTORS_DIR=<dir> or set "
                           "KELVO_CCTV)");
  }
  return root / relative_path;
}

std::expected<std::string, std::string> read_plain(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(path.string() + ": cannot open");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<std::string, std::string> read_text(std::string_view relative_path) {
  const auto path = existing(relative_path);
  if (!path) {
    return std::unexpected(path.error());
  }
  if (path->extension() != ".gz") {
    return read_plain(*path);
  }
  const char* unpacked = std::getenv("KELVO_CCTV_UNPACKED");
  const std::filesystem::path unpacked_root =
      unpacked != nullptr && *unpacked != '\0' ? unpacked : build_paths::kCctvUnpackedDir;
  return read_plain(unpacked_root / std::filesystem::path(relative_path).replace_extension());
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      lines.push_back(line);
    }
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

}  // namespace

std::filesystem::path cctv_root() {
  if (const char* root = std::getenv("KELVO_CCTV"); root != nullptr && *root != '\0') {
    return root;
  }
  return build_paths::kCctvDir;
}

Bytes CctvValues::bytes(std::string_view name, int occurrence) const {
  for (const auto& [key, value] : entries) {
    if (key == name && occurrence-- == 0) {
      auto decoded = decode_hex(value);
      if (!decoded) {
        std::fprintf(stderr, "cctv value %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                     decoded.error().c_str());
        std::abort();
      }
      return *decoded;
    }
  }
  std::fprintf(stderr, "cctv value %.*s is missing\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

std::expected<CctvValues, std::string> load_cctv_values(std::string_view relative_path) {
  const auto text = read_text(relative_path);
  if (!text) {
    return std::unexpected(text.error());
  }
  CctvValues values;
  for (const auto line : lines_of(*text)) {
    const auto split = line.rfind(" = ");
    if (split == std::string_view::npos) {
      return std::unexpected(std::string(relative_path) + ": line without \" = \": " + std::string(line));
    }
    values.entries.emplace_back(std::string(line.substr(0, split)), std::string(line.substr(split + 3)));
  }
  return values;
}

std::expected<std::vector<Bytes>, std::string> load_cctv_hex_lines(std::string_view relative_path) {
  const auto text = read_text(relative_path);
  if (!text) {
    return std::unexpected(text.error());
  }
  std::vector<Bytes> values;
  for (const auto line : lines_of(*text)) {
    auto decoded = decode_hex(line);
    if (!decoded) {
      return std::unexpected(std::string(relative_path) + ": " + decoded.error());
    }
    values.push_back(std::move(*decoded));
  }
  return values;
}

}  // namespace kelvo::crypto::testing
