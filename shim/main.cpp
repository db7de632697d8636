#include <cstdio>
#include <string_view>

#include <fmt/core.h>

namespace {

constexpr std::string_view kExecutable = "containerd-shim-kelvo-sandbox-v2";
constexpr std::string_view kShimVersion = "0.1.4274.0";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-v" || arg == "-version") {
      fmt::print("{} {}\n", kExecutable, kShimVersion);
      return 0;
    }
  }
  fmt::print(stderr, "usage: {} [-v|-version]\n", kExecutable);
  return argc > 1 ? 1 : 0;
}
