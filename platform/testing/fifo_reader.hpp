#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs/unique_fd.hpp"

namespace kelvo::platform::testing {

// The reading end of a FIFO, held as containerd holds its task FIFOs: opened
// at once, before any writer, and drained on a thread of its own until the
// last writer has closed its end.
class FifoReader {
 public:
  enum class Keep { Bytes, CountOnly };

  // Makes the FIFO at `path` unless something is there already, and opens it. Throws on failure.
  explicit FifoReader(std::filesystem::path path, Keep keep = Keep::Bytes);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // What arrived so far (empty with Keep::CountOnly) and how many bytes.
  std::string data() const;
  std::uint64_t size() const { return size_.load(); }
  // Whether a writer came and has closed its end.
  bool ended() const { return ended_.load(); }
  // Waits up to `timeout` of real time for ended(); true once it holds.
  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void drain();

  std::filesystem::path path_;
  Keep keep_;
  platform::fs::UniqueFd fd_;
  mutable std::mutex mutex_;
  std::string data_;
  std::atomic<std::uint64_t> size_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kelvo::platform::testing
