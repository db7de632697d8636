/*
 * Resolves a program name to an absolute path by trying the entries of PATH from left to right,
 * and reports the searched value when none fits.
 */
#include "shim/vm/launch/find_executable.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace kelvo::shim::vm::launch {

namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a program counts. One execute bit, whether for
  // owner, group or others, is enough.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace

std::expected<std::filesystem::path, VmError> find_executable(std::string_view name) {
  const char* search = std::getenv("PATH");
  if (search != nullptr) {
    std::string_view dirs(search);
    for (;;) {
      const auto colon = dirs.find(':');
      const std::filesystem::path dir(dirs.substr(0, colon));
      if (dir.is_absolute() && is_executable_file(dir / name)) return dir / name;
      // Tested after the lookup, so the last entry, which has no colon behind it, is still tried.
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(VmError::api(fmt::format("{} not found in PATH: no executable file of that name in \"{}\"",
                                                  name, search == nullptr ? "" : search)));
}

}  // namespace kelvo::shim::vm::launch
