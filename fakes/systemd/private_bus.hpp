#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/error/error.hpp"
#include "platform/process/child.hpp"

namespace kelvo::fakes::systemd {

// A dbus-daemon of the test's own, whose policy allows everything, in a
// fresh temporary directory; the daemon and the stand-ins started on it are
// stopped and the directory removed when it is destroyed.
class PrivateBus {
 public:
  // Starts the daemon and waits until it prints its address.
  static platform::Result<std::unique_ptr<PrivateBus>> start();

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus();

  const std::string& address() const { return address_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Starts the fake-systemd program `executable` on this bus, recording into
  // `record`, with `extra` arguments; returns once it owns its name.
  platform::Result<void> start_fake_systemd(const std::filesystem::path& executable,
                                            const std::filesystem::path& record, std::vector<std::string> extra = {});

 private:
  explicit PrivateBus(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Spawns `argv` with its standard output piped and its standard error in
  // the file `log`, and returns its first line of output.
  platform::Result<std::string> spawn_until_line(std::vector<std::string> argv, const std::filesystem::path& log);

  std::filesystem::path dir_;
  std::string address_;
  // Only binds the children's pipes and pidfds; never run, the reads here block.
  boost::asio::io_context io_;
  std::vector<platform::process::Child> children_;
};

}  // namespace kelvo::fakes::systemd
