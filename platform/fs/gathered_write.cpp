#include "platform/fs/gathered_write.hpp"

#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "platform/fs/sigpipe.hpp"

namespace kelvo::platform::fs {

namespace {

// At most this many pieces go to one write.
constexpr std::size_t kMaxGather = 64;

// The iovecs of `pieces` from byte `from` of them all on, as many as `parts` holds; how many.
std::size_t parts_from(std::span<const std::string_view> pieces, std::size_t from, std::span<iovec> parts) {
  std::size_t count = 0;
  for (const std::string_view piece : pieces) {
    if (count == parts.size()) break;
    if (from >= piece.size()) {
      from -= piece.size();
      continue;
    }
    parts[count++] = iovec{const_cast<char*>(piece.data()) + from, piece.size() - from};
    from = 0;
  }
  return count;
}

}  // namespace

Result<bool> write_gathered_available(int fd, std::span<const std::string_view> pieces, std::size_t& written) {
  std::size_t total = 0;
  for (const std::string_view piece : pieces) total += piece.size();
  SigpipeHeld held;
  std::array<iovec, kMaxGather> parts{};
  while (written < total) {
    const std::size_t count = parts_from(pieces, written, parts);
    const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(count));
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // A write that takes nothing would repeat forever.
      return std::unexpected(Error("failed to write whole buffer"));
    } else if (errno == EAGAIN) {
      return false;
    } else if (errno != EINTR) {
      held.write_failed(errno);
      return std::unexpected(Error::os(errno));
    }
  }
  return true;
}

}  // namespace kelvo::platform::fs
