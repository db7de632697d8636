#include "fakes/guest_agent/write_applier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "protocol/agent.pb.h"
#include "shared-types/relative_path.hpp"

namespace kelvo::fakes::guest_agent {

namespace {

namespace sr = qiz::sandboxruntime;
using platform::Error;
using platform::Result;
using platform::fs::UniqueFd;

// The directory `relative` below `root_fd`, made with `mode` where missing.
Result<UniqueFd> make_directories(int root_fd, const std::filesystem::path& relative, mode_t mode) {
  auto opened = platform::fs::open_beneath(root_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd dir = std::move(*opened);
  for (const auto& component : relative) {
    if (::mkdirat(dir.get(), component.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(Error::from_errno("mkdir " + component.native(), errno));
    }
    auto next = platform::fs::open_beneath(dir.get(), component.native(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!next) return std::unexpected(std::move(next.error()).with_context("open " + component.native()));
    dir = std::move(*next);
  }
  return dir;
}

Result<void> write_file(int dir, const std::string& name, const sr::WriteFileRequest& request) {
  ::unlinkat(dir, name.c_str(), 0);
  UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(Error::from_errno("create " + name, errno));
  const std::string& content = request.content();
  for (std::size_t written = 0; written < content.size();) {
    const auto n = ::write(file.get(), content.data() + written, content.size() - written);
    if (n < 0) return std::unexpected(Error::from_errno("write " + name, errno));
    written += static_cast<std::size_t>(n);
  }
  if (::fchown(file.get(), request.uid(), request.gid()) != 0 || ::fchmod(file.get(), request.mode() & 07777) != 0) {
    return std::unexpected(Error::from_errno("attributes of " + name, errno));
  }
  return {};
}

}  // namespace

Result<void> WriteApplier::apply(const std::string& encoded_request) {
  sr::WriteFileRequest request;
  if (!request.ParseFromString(encoded_request)) return std::unexpected(Error("WriteFile request does not decode"));
  std::string text = request.path();
  while (text.starts_with('/')) text.erase(0, 1);
  while (text.ends_with('/')) text.pop_back();
  auto relative = shared_types::RelativePath::parse("path", text);
  if (!relative) return std::unexpected(std::move(relative.error()));
  const std::filesystem::path path(relative->path());
  // The guest's tree is ours to make; the rooted directory only opens it.
  if (auto made = platform::fs::create_directories(root_.path(), 0755); !made) {
    return std::unexpected(std::move(made.error()).with_context("create root " + root_.path()));
  }
  auto root_fd = root_.fd();
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));

  if (request.op() == sr::FILE_OP_MKDIR) {
    auto dir = make_directories(*root_fd, path, 0755);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // The new directory's own mode and owner, set through its parent without following a link.
    auto parent = make_directories(*root_fd, path.parent_path(), 0755);
    if (!parent) return std::unexpected(std::move(parent.error()));
    const auto name = path.filename().native();
    if (::fchownat(parent->get(), name.c_str(), request.uid(), request.gid(), AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(parent->get(), name.c_str(), request.mode() & 07777, 0) != 0) {
      return std::unexpected(Error::from_errno("attributes of " + name, errno));
    }
    return {};
  }
  auto parent = make_directories(*root_fd, path.parent_path(), 0755);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const auto name = path.filename().native();
  if (request.op() == sr::FILE_OP_REMOVE) {
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(platform::fs::proc_self_fd_path(parent->get())) / name, error);
    if (error) return std::unexpected(Error(fmt::format("remove {}: {}", name, error.message())));
    return {};
  }
  if (!request.symlink_target().empty()) {
    ::unlinkat(parent->get(), name.c_str(), 0);
    if (::symlinkat(request.symlink_target().c_str(), parent->get(), name.c_str()) != 0) {
      return std::unexpected(Error::from_errno("symlink " + name, errno));
    }
    return {};
  }
  return write_file(parent->get(), name, request);
}

}  // namespace kelvo::fakes::guest_agent
