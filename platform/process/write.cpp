#include "platform/process/write.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/use_awaitable.hpp>

#include "platform/fs/sigpipe.hpp"

namespace kelvo::platform::process {

namespace {

// Writes what fits now; EAGAIN ends the attempt without an error.
Result<void> write_some(int fd, std::string_view data, std::size_t& written) {
  const fs::SigpipeHeld held;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return std::unexpected(Error("write accepted no bytes"));
    } else if (errno == EAGAIN) {
      return {};
    } else if (errno != EINTR) {
      return std::unexpected(Error::os(errno));
    }
  }
  return {};
}

}  // namespace

Awaitable<Result<void>> write_all(Pipe& pipe, std::string_view data) {
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  if (ec) co_return std::unexpected(Error::os(ec.value()));
  std::size_t written = 0;
  for (;;) {
    if (auto wrote = write_some(pipe.native_handle(), data, written); !wrote) co_return wrote;
    if (written == data.size()) co_return Result<void>{};
    co_await pipe.async_wait(Pipe::wait_write, boost::asio::use_awaitable);
  }
}

}  // namespace kelvo::platform::process
