#include "platform/testing/netns.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <net/if.h>

#include "platform/fs/files.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace {

ino_t inode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(fmt::format("stat {} failed", path));
  return st.st_ino;
}

// Brings the calling thread's loopback up; false when that fails.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq request {};
  std::snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, true) &&
                  ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

}  // namespace

int socket_in_netns(const std::string& netns_path, int domain, int type, bool loopback) {
  int fd = -1;
  int err = 0;
  std::thread([&] {
    const int netns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0 || (loopback && !loopback_up())) {
      err = errno;
    } else if ((fd = ::socket(domain, type | SOCK_CLOEXEC, 0)) < 0) {
      err = errno;
    }
    if (netns >= 0) ::close(netns);
  }).join();
  if (fd < 0) throw std::runtime_error(fmt::format("a socket in {} failed: errno {}", netns_path, err));
  return fd;
}

Result<void> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::unexpected(Error::from_errno("unshare a network namespace", errno));
  if (!loopback_up()) return std::unexpected(Error::from_errno("bring lo up", errno));
  return {};
}

bool isolate_test_network() {
  static const bool isolated = [] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !enter_private_network()) {
      std::perror("isolate_test_network: needs root to make its own network and mount namespace");
      std::_Exit(1);
    }
    return true;
  }();
  return isolated;
}

void resolve_to_loopback(const std::vector<std::string>& names) {
  std::string hosts = platform::fs::read_file("/etc/hosts", kFileMaxBytes).value_or("");
  for (const auto& name : names) hosts += fmt::format("127.0.0.1 {}\n", name);
  char path[] = "/tmp/kelvo-hosts-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error(fmt::format("mkstemp: errno {}", errno));
  ::close(fd);
  const auto written = platform::fs::write_file(path, hosts);
  const bool mounted = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  const int err = errno;
  // The mount keeps the file alive; its name can go at once.
  ::unlink(path);
  if (!mounted) throw std::runtime_error(fmt::format("bind a hosts file over /etc/hosts: errno {}", err));
}

ino_t current_netns_inode() { return thread_netns_inode(static_cast<pid_t>(::syscall(SYS_gettid))); }

ino_t thread_netns_inode(pid_t tid) { return inode_of(fmt::format("/proc/self/task/{}/ns/net", tid)); }

std::string run_command(const std::vector<std::string>& argv) {
  boost::asio::io_context io;
  auto result = run(io, process::output(process::Command(argv), testing::kCommandOutputMaxBytes));
  if (!result) throw std::runtime_error(fmt::format("{}: {}", argv.front(), result.error().to_string()));
  if (!result->status.success()) {
    throw std::runtime_error(fmt::format("{} failed: {}", fmt::join(argv, " "), result->err));
  }
  return result->out;
}

bool bpf_program_exists(std::uint32_t id) {
  try {
    run_command({"bpftool", "prog", "show", "id", std::to_string(id)});
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

bool bpf_program_freed(std::uint32_t id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bpf_program_exists(id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !bpf_program_exists(id);
}

int attach_tap_queue(int tun, std::string_view name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof(request.ifr_name) - 1));
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  return ::ioctl(tun, TUNSETIFF, &request) < 0 ? errno : 0;
}

PodNetns::PodNetns() {
  dir_ = make_temp_dir("kelvo-netns");
  path_ = (dir_ / "net").native();
  ::close(::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  // A thread of its own enters the new namespace, so the test's threads stay where they are.
  int err = 0;
  bool mounted = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    const auto self = fmt::format("/proc/self/task/{}/ns/net", ::syscall(SYS_gettid));
    mounted = ::mount(self.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted || !loopback_up()) err = errno;
  }).join();
  if (err != 0) {
    if (mounted) ::umount2(path_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_);
    throw std::runtime_error(fmt::format("making a pod network namespace failed: errno {}", err));
  }
}

PodNetns::~PodNetns() {
  ::umount2(path_.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

ino_t PodNetns::inode() const { return inode_of(path_); }

int PodNetns::make_socket(int domain, int type) const { return socket_in_netns(path_, domain, type); }

std::string PodNetns::run(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"nsenter", "--net=" + path_, "--"});
  return run_command(argv);
}

}  // namespace kelvo::platform::testing
