#include "platform/testing/host_tree.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kelvo::platform::testing {

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

HostTree::HostTree() : paths_(make_temp_dir("kelvo-host")) {}

HostTree::~HostTree() {
  std::error_code ignored;
  std::filesystem::remove_all(paths_.root(), ignored);
}

void HostTree::holds(std::string_view file, std::string_view contents) const {
  std::filesystem::create_directories(paths_(file).parent_path());
  std::ofstream(paths_(file), std::ios::binary) << contents;
}

std::string HostTree::contents(std::string_view file) const {
  std::ifstream in(paths_(file), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelvo::platform::testing
