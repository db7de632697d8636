#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

// Network namespaces for tests that change networks: the test program moves
// into a network and mount namespace of its own, and makes pod namespaces as
// bind-mounted nsfs files inside it, so nothing touches the machine's own.
namespace kelvo::platform::testing {

// Moves the whole test program into a new network and mount namespace (with
// its mounts private) and brings its loopback up. Must run before the program
// starts any thread: call it from a static initialiser of the test program.
// Ends the program with a message when that is not possible. Idempotent.
bool isolate_test_network();

// Makes each of `names` resolve to 127.0.0.1 for this program and the
// programs it starts: a hosts file of its own, bind-mounted over /etc/hosts.
// Needs isolate_test_network() first, so that the machine's file stays as it
// is. Throws when that is not possible.
void resolve_to_loopback(const std::vector<std::string>& names);

// Moves the calling thread (the whole program, before any thread starts)
// into a new network namespace and brings its loopback up; the error when
// that is not possible, for tests that skip without it.
Result<void> enter_private_network();

// The inode of the network namespace the calling thread is in.
ino_t current_netns_inode();

// The inode of the network namespace of thread `tid` of this process.
ino_t thread_netns_inode(pid_t tid);

// Runs `argv` (no shell) and returns its standard output; throws with its
// standard error when it fails.
std::string run_command(const std::vector<std::string>& argv);

// Whether the kernel still holds BPF program `id` (bpftool).
bool bpf_program_exists(std::uint32_t id);

// Waits up to ten seconds for the kernel to free BPF program `id` (it frees
// programs after their last user, not at once); whether it went.
bool bpf_program_freed(std::uint32_t id);

// Attaches `tun`, an open "/dev/net/tun", to the TAP device `name` the way
// the VM monitor does (no packet information, virtio-net headers); 0 or the errno.
int attach_tap_queue(int tun, std::string_view name);

// A socket (close-on-exec) made inside the network namespace at `netns_path`
// ("/proc/<pid>/ns/net", an nsfs file) by a short-lived thread, so that the
// caller's threads stay where they are; the socket stays in that namespace
// whichever thread uses it. With `loopback`, `lo` is brought up there first.
// Throws when it cannot be made.
int socket_in_netns(const std::string& netns_path, int domain, int type, bool loopback = false);

// A fresh network namespace held by a bind-mounted nsfs file, like the ones
// containerd gives pods; unmounted and removed with this value.
class PodNetns {
 public:
  PodNetns();
  ~PodNetns();
  PodNetns(const PodNetns&) = delete;
  PodNetns& operator=(const PodNetns&) = delete;

  const std::string& path() const { return path_; }
  ino_t inode() const;

  // Runs `argv` inside this namespace and returns its standard output.
  std::string run(std::vector<std::string> argv) const;

  // A socket made inside this namespace (close-on-exec); it stays there
  // whichever thread uses it. Throws when it cannot be made.
  int make_socket(int domain, int type) const;

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace kelvo::platform::testing
