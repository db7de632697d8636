/*
 * Builds a listening Unix socket out of sight and lets it appear at its path in one step. A
 * private directory is made beside the target, the socket is bound and set up inside it, and a
 * hard link gives it the final name. The private directory is then removed whether or not that
 * worked. Last, the descriptor becomes non-blocking and passes to an Asio acceptor, which owns it
 * from then on.
 */
#include "platform/socket/listening_socket.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "platform/error/os_error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::socket {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = ".kelvo-sandbox-socket-";
// Bounds the search, so a name source that keeps repeating itself ends in an error and not an
// endless loop.
constexpr int kTempAttempts = 100;

std::error_code os(int err) { return std::error_code(err, std::generic_category()); }

SocketError bind_error(std::error_code code) { return SocketError{code, "bind " + os_error_text(code.value())}; }

// A fresh directory "<parent>/.kelvo-sandbox-socket-<name>", drawing another name while one is taken.
std::expected<fs::path, SocketError> make_temp_dir(const fs::path& parent, const TempNameSource& names) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto name = names();
    if (!name) return std::unexpected(bind_error(name.error()));
    fs::path dir = parent / (std::string(kTempPrefix) + *name);
    // mkdir tests and creates in one step, so two processes drawing the same name cannot both get
    // the directory.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    // Only a taken name is worth another draw; a missing permission, say, would fail for the next
    // name too.
    if (errno != EEXIST) return std::unexpected(bind_error(os(errno)));
  }
  return std::unexpected(SocketError{os(EEXIST), "bind too many temporary files exist"});
}

// Binds and listens at `temp_name`, gives it mode 0600 and links it to `path`.
std::expected<platform::fs::UniqueFd, std::error_code> bind_and_publish(const fs::path& temp_name,
                                                                         const fs::path& path) {
  platform::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& name = temp_name.native();
  // One byte stays free for the NUL that the zeroed address supplies: with Linux's 108-byte
  // sun_path the longest name is 107 bytes. The limit applies to the temporary name, which is what
  // gets bound.
  if (name.size() >= sizeof(addr.sun_path)) return std::unexpected(os(ENAMETOOLONG));
  name.copy(addr.sun_path, name.size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return std::unexpected(os(errno));
  // Listening starts before the link, so a client that finds the path can connect at once. Linux
  // takes a negative backlog as the largest one allowed.
  if (::listen(fd.get(), -1) != 0) return std::unexpected(os(errno));
  // The mode bind gives depends on the umask, so it is set explicitly, and before the link: both
  // names share one inode and thus one mode.
  if (::chmod(temp_name.c_str(), 0600) != 0) return std::unexpected(os(errno));
  // link refuses an existing target, and its EEXIST becomes the EADDRINUSE that a direct bind
  // would report.
  if (::link(temp_name.c_str(), path.c_str()) != 0) return std::unexpected(os(errno == EEXIST ? EADDRINUSE : errno));
  return fd;
}

}  // namespace

// Maps each random byte to one character by its remainder: 200 % 62 = 14 gives "O".
std::expected<std::string, std::error_code> random_temp_name() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> random;
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return std::unexpected(os(errno));
  std::string name;
  // 62 does not divide 256; the slight bias is harmless for a name that only needs to be fresh.
  for (unsigned char byte : random) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

std::string_view socket_path(std::string_view address) {
  if (address.starts_with("unix://")) address.remove_prefix(7);
  return address;
}

std::expected<Acceptor, SocketError> create_listener(const boost::asio::any_io_executor& executor,
                                                     std::string_view address, const TempNameSource& names) {
  const fs::path path(socket_path(address));
  // Refuses an empty path and a bare file name such as "s.sock" before anything is created.
  if (!path.has_parent_path()) {
    return std::unexpected(SocketError{os(EINVAL), "bind socket path " + path.string() + " has no parent"});
  }
  const fs::path parent = path.parent_path();
  if (auto made = platform::fs::create_directories(parent, 0700); !made) {
    return std::unexpected(SocketError{os(made.error().os_errno()), "bind " + made.error().to_string()});
  }
  auto temp_dir = make_temp_dir(parent, names);
  if (!temp_dir) return std::unexpected(temp_dir.error());
  auto fd = bind_and_publish(*temp_dir / "s", path);
  // Cleanup comes before the result is checked, so a failed bind leaves no directory either.
  // Removing the temporary name does not disturb a published socket, whose inode the second link
  // keeps.
  std::error_code ignored;
  fs::remove_all(*temp_dir, ignored);
  if (!fd) return std::unexpected(bind_error(fd.error()));

  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(SocketError{os(errno), "Listener::try_from: " + os_error_text(errno)});
  }
  Acceptor acceptor(executor);
  boost::system::error_code assigned;
  acceptor.assign(boost::asio::local::stream_protocol(), fd->get(), assigned);
  if (assigned) {
    return std::unexpected(SocketError{os(assigned.value()), "Listener::try_from: " + assigned.message()});
  }
  // Until assign has succeeded `fd` still owns the descriptor and closes it on the error returns.
  // Releasing it here prevents a second close.
  fd->release();
  return acceptor;
}

void remove_stale_socket(std::string_view address) {
  const std::string path(socket_path(address));
  struct stat st {};
  // stat follows a symbolic link but unlink does not, so a link to a socket passes the test and
  // the link itself is removed.
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace kelvo::platform::socket
