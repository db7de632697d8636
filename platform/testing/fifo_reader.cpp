/*
 * Reads a FIFO on a background thread and hands a test the bytes, or just their count. The
 * constructor opens the reading end and starts drain(), which fills data_ under the mutex and sets
 * the atomics size_ and ended_. The accessors may be called meanwhile; the destructor raises stop_
 * and joins the thread before the members go away.
 */
#include "platform/testing/fifo_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kelvo::platform::testing {

FifoReader::FifoReader(std::filesystem::path path, Keep keep) : path_(std::move(path)), keep_(keep) {
  if (::mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkfifo " + path_.native() + ": " + std::strerror(errno));
  }
  // Non-blocking, so that the open does not wait for a writer; poll tells
  // data and the writer's close apart from a writer that has not come yet.
  fd_.reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_) throw std::runtime_error("open " + path_.native() + ": " + std::strerror(errno));
  thread_ = std::thread([this] { drain(); });
}

FifoReader::~FifoReader() {
  stop_ = true;
  thread_.join();
}

void FifoReader::drain() {
  std::vector<char> buffer(1 << 16);
  while (!stop_) {
    pollfd ready{fd_.get(), POLLIN, 0};
    // The 20 ms timeout lets the loop notice stop_ even when no writer ever comes.
    if (::poll(&ready, 1, 20) <= 0) continue;
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n == 0) {
      ended_ = true;
      return;
    }
    if (n < 0) {
      // Other read errors end the thread with ended_ still false, so wait_ended() then runs into
      // its timeout.
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    if (keep_ == Keep::Bytes) {
      std::lock_guard lock(mutex_);
      data_.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // Counted after the append, so with Keep::Bytes a caller that has seen size() finds at least
    // that many bytes in data().
    size_ += static_cast<std::uint64_t>(n);
  }
}

std::string FifoReader::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

bool FifoReader::wait_ended(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kelvo::platform::testing
