/*
 * Builds clean-up errors and renders them for different readers. A factory stores one alternative
 * of a variant, and each later method switches on the kind derived from its index to pick the
 * matching fields. The display text shows directories plainly, the debug text quotes them, and the
 * conversion to a general error reuses the display text.
 */
#include "shim/vm/cleanup_error.hpp"

#include <fmt/format.h>

#include "platform/error/duration_text.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"
#include "shim/vm/os_error.hpp"

namespace kelvo::shim::vm {

namespace {

std::string plain(const std::filesystem::path& path) { return shared_types::lossy_utf8(path.native()); }

std::string quoted(const std::filesystem::path& path) { return shared_types::quoted(path.native()); }

// ["/x/a", "/x"]
std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
  // The opening bracket makes the length 1, so the comma test fails for the first path and holds
  // for each later one. An empty list gives "[]".
  std::string text = "[";
  for (const auto& path : paths) {
    if (text.size() > 1) text += ", ";
    text += quoted(path);
  }
  return text + "]";
}

}  // namespace

CleanupError CleanupError::mountinfo_unreadable(std::filesystem::path dir, platform::Error source) {
  return CleanupError(MountinfoUnreadable{std::move(dir), std::move(source)});
}

CleanupError CleanupError::mounts_remaining(std::filesystem::path dir, std::vector<std::filesystem::path> paths,
                                            std::chrono::nanoseconds timeout) {
  return CleanupError(MountsRemaining{std::move(dir), std::move(paths), timeout});
}

CleanupError CleanupError::remove_dir(std::filesystem::path path, std::error_code source) {
  return CleanupError(RemoveDir{std::move(path), source});
}

std::string CleanupError::to_string() const {
  // The kind is the variant's index, so every std::get below relies on Kind and Value keeping the
  // same order; otherwise it would throw std::bad_variant_access.
  switch (kind()) {
    case Kind::MountinfoUnreadable: {
      const auto& e = std::get<MountinfoUnreadable>(value_);
      return fmt::format("unable to read mountinfo for {}: {}", plain(e.dir), e.source.message());
    }
    case Kind::MountsRemaining: {
      const auto& e = std::get<MountsRemaining>(value_);
      return fmt::format("{} mount(s) under {} did not detach within {}: {}", e.paths.size(), plain(e.dir),
                         platform::duration_text(e.timeout), quoted_list(e.paths));
    }
    case Kind::RemoveDir: {
      const auto& e = std::get<RemoveDir>(value_);
      return fmt::format("failed to remove dir {}: {}", plain(e.path), os_error_text(e.source));
    }
  }
  // Every enumerator returns above, so this only serves a value outside them.
  return {};
}

std::string CleanupError::debug_string() const {
  switch (kind()) {
    case Kind::MountinfoUnreadable: {
      const auto& e = std::get<MountinfoUnreadable>(value_);
      // Doubled braces print as single ones. Unlike the display text, this uses the source's
      // to_string() rather than its message().
      return fmt::format("MountinfoUnreadable {{ dir: {}, source: {} }}", quoted(e.dir),
                         shared_types::quoted(e.source.to_string()));
    }
    case Kind::MountsRemaining: {
      const auto& e = std::get<MountsRemaining>(value_);
      return fmt::format("MountsRemaining {{ dir: {}, paths: {}, timeout: {} }}", quoted(e.dir), quoted_list(e.paths),
                         platform::duration_text(e.timeout));
    }
    case Kind::RemoveDir: {
      const auto& e = std::get<RemoveDir>(value_);
      return fmt::format("RemoveDir {{ path: {}, source: {} }}", quoted(e.path), os_error_debug(e.source));
    }
  }
  return {};
}

std::optional<CleanupError::Cause> CleanupError::cause() const {
  switch (kind()) {
    case Kind::MountinfoUnreadable:
      // Points into this object's own variant, so assigning to this error or destroying it leaves
      // the pointer dangling. The RemoveDir case hands out a copy of the code instead.
      return Cause(&std::get<MountinfoUnreadable>(value_).source);
    case Kind::MountsRemaining:
      return std::nullopt;
    case Kind::RemoveDir:
      return Cause(std::get<RemoveDir>(value_).source);
  }
  return std::nullopt;
}

platform::Error CleanupError::to_error() const {
  switch (kind()) {
    case Kind::MountinfoUnreadable:
      return platform::Error(to_string(), std::get<MountinfoUnreadable>(value_).source);
    case Kind::MountsRemaining:
      return platform::Error(to_string());
    case Kind::RemoveDir:
      // An error code is not a platform::Error, so its text is wrapped in one to serve as the
      // cause. Only the text is passed on; a caller that needs the code itself gets it from
      // cause().
      return platform::Error(to_string(), platform::Error(os_error_text(std::get<RemoveDir>(value_).source)));
  }
  return platform::Error(to_string());
}

}  // namespace kelvo::shim::vm
