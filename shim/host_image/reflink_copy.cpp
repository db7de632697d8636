#include "shim/host_image/reflink_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "platform/error/duration_text.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

namespace {

// 0 on success, else the errno of the failed step; a half-made target is removed.
int try_reflink(const std::filesystem::path& source, const std::filesystem::path& target) {
  platform::fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  platform::fs::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out) return errno;
  if (::ioctl(out.get(), FICLONE, in.get()) != 0 || ::fchmod(out.get(), st.st_mode & 07777) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return err;
  }
  return 0;
}

std::uint64_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 7> kUnits{"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  std::string number = fmt::format("{:.2f}", value);
  number.erase(number.find_last_not_of('0') + 1);
  if (number.back() == '.') number.pop_back();
  return fmt::format("{} {}", number, kUnits[unit]);
}

platform::Result<void> reflink_or_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                       const platform::async::Clock& clock) {
  const auto started = clock.now();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    if (!std::filesystem::remove(target, ec)) return std::unexpected(platform::Error::os(ec.value()));
  }
  const int refused = try_reflink(source, target);
  const bool reflinked = refused == 0;
  if (refused == ENOENT || refused == EACCES || refused == EEXIST) {
    return std::unexpected(platform::Error::os(refused));
  }
  if (!reflinked) {
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::error_code ignored;
      if (!std::filesystem::is_regular_file(source, ignored)) {
        return std::unexpected(platform::Error(
            fmt::format("the source path is not an existing regular file: {}", platform::Error::os(ec.value()).to_string())));
      }
      return std::unexpected(platform::Error::os(ec.value()));
    }
  }
  const auto what = fmt::format("{} -> {} ({}, {})", source.string(), target.string(), size_text(size_of(source)),
                                platform::elapsed_text(clock.now() - started));
  if (reflinked) {
    platform::log::info(kErofsCacheLogTarget, "reflink_or_copy: reflinked {}", what);
  } else {
    platform::log::warn(kErofsCacheLogTarget,
                        "reflink_or_copy: fell back to full copy {}; FICLONE failed -- destination filesystem likely "
                        "doesn't share a superblock with the source (e.g. overlayfs over XFS)",
                        what);
  }
  return {};
}

}  // namespace kelvo::shim::host_image
