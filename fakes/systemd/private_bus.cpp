#include "fakes/systemd/private_bus.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

#include <boost/asio/read_until.hpp>
#include <fmt/format.h>

#include "build_paths.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::fakes::systemd {

namespace {

namespace fs = std::filesystem;

// The bus's policy; the address on the command line replaces the one in it.
constexpr const char* kConfig = build_paths::kPrivateBusConfig;

}  // namespace

platform::Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  std::string pattern = (fs::temp_directory_path() / "kelvo-bus-XXXXXX").native();
  // mkdtemp replaces the six X's in place, so pattern must be writable and holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(platform::Error::from_errno("mkdtemp", errno));
  // Owned from here on, so a daemon that fails to start still has its directory removed by the
  // destructor.
  std::unique_ptr<PrivateBus> bus(new PrivateBus(pattern));
  auto address = bus->spawn_until_line(
      {"dbus-daemon", "--nofork", "--nopidfile", "--print-address", std::string("--config-file=") + kConfig,
       "--address=unix:path=" + (bus->dir_ / "socket").native()},
      bus->dir_ / "dbus-daemon.log");
  if (!address) return std::unexpected(std::move(address.error()).with_context("start dbus-daemon"));
  bus->address_ = std::move(*address);
  return bus;
}

PrivateBus::~PrivateBus() {
  // Stand-ins first, the daemon last.
  while (!children_.empty()) children_.pop_back();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

platform::Result<void> PrivateBus::start_fake_systemd(const fs::path& executable, const fs::path& record,
                                                      std::vector<std::string> extra) {
  std::vector<std::string> argv{executable.native(), "--bus", address_, "--record", record.native()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto ready = spawn_until_line(std::move(argv), dir_ / "fake-systemd.log");
  if (!ready) return std::unexpected(std::move(ready.error()).with_context("start fake-systemd"));
  if (*ready != "ready") return std::unexpected(platform::Error("start fake-systemd: said " + *ready));
  return {};
}

platform::Result<std::string> PrivateBus::spawn_until_line(std::vector<std::string> argv, const fs::path& log) {
  // Appending keeps what an earlier child wrote to the same log, as when start_fake_systemd is
  // called twice.
  platform::fs::UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log_fd) return std::unexpected(platform::Error::from_errno("open " + log.string(), errno));
  platform::process::Command command(std::move(argv));
  command.in = platform::process::Stdio::null();
  command.out = platform::process::Stdio::pipe();
  command.err = platform::process::Stdio::fd(log_fd.get());
  auto child = platform::process::spawn(io_.get_executor(), command);
  if (!child) return std::unexpected(std::move(child.error()));
  auto out = child->take_stdout();
  // Stored before the read, so a child that never prints a line is still owned by the bus and goes
  // with it.
  children_.push_back(std::move(*child));
  std::string text;
  boost::system::error_code ec;
  // There is no time limit here; a child that exits without a line closes the pipe, and ec then
  // reports the end of file.
  const auto length = boost::asio::read_until(*out, boost::asio::dynamic_buffer(text), '\n', ec);
  if (ec) {
    return std::unexpected(
        platform::Error(fmt::format("no line on its output ({}); its errors: {}", ec.message(),
                                    platform::fs::read_file(log, platform::testing::kFileMaxBytes).value_or(""))));
  }
  // length includes the newline, and text may hold bytes read past it: "ready\n" gives 6 and is
  // cut to the 5 of "ready".
  text.resize(length - 1);
  return text;
}

}  // namespace kelvo::fakes::systemd
