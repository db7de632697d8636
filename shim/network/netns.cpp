/*
 * Moves the calling thread into a network namespace given by path or descriptor. setns changes
 * only its caller, so the work meant for the namespace has to run on this same thread afterwards.
 */
#include "shim/network/netns.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <cerrno>

namespace kelvo::shim::network::detail {

std::expected<platform::fs::UniqueFd, EnterFailure> enter_netns(NetnsTarget target) {
  ::pthread_setname_np(::pthread_self(), kThreadName);
  platform::fs::UniqueFd fd;
  if (auto* path = std::get_if<std::string>(&target)) {
    fd = platform::fs::UniqueFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    // The false lets run_in_netns report a failed open through Errors::os, not Errors::setns.
    if (!fd) return std::unexpected(EnterFailure{errno, false});
  } else {
    fd = std::move(std::get<platform::fs::UniqueFd>(target));
  }
  target = {};
  if (::setns(fd.get(), CLONE_NEWNET) != 0) return std::unexpected(EnterFailure{errno, true});
  return fd;
}

}  // namespace kelvo::shim::network::detail
