/*
 * Prints the version if any argument asks for it, else prints usage to stderr and fails only when
 * arguments were given.
 */
#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "shim/version.hpp"

int main(int argc, char** argv) {
  using namespace kelvo::shim;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-v" || arg == "-version") {
      fmt::print("{}", version_line());
      return 0;
    }
  }
  fmt::print(stderr, "usage: {} [-v|-version]\n", kExecutableName);
  return argc > 1 ? 1 : 0;
}
