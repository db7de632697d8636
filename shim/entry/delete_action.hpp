#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/fs/files.hpp"
#include "shared-types/host_paths.hpp"
#include "shim/entry/state_record.hpp"
#include "shim/network/network_cleanup.hpp"

namespace kelvo::shim::entry {

// What the delete action works with: the `-id` flag's value and the host.
struct DeleteInputs {
  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  DeleteInputs(std::string id, network::NetworkCleanup& network_cleanup, platform::async::BlockingPool& blocking_pool)
      : sandbox_id(std::move(id)), network(&network_cleanup), pool(&blocking_pool) {}

  std::string sandbox_id;
  network::NetworkCleanup* network;
  platform::async::BlockingPool* pool;
  shared_types::HostPaths paths;
  // containerd's bundle of the sandbox, where `start` left the shim's address; empty: none.
  std::filesystem::path bundle;
  platform::async::Clock* clock = &platform::async::real_clock();
  // Reads the state directory's records.
  ReadRecord read_record = platform::fs::read_file;
  int out_fd = STDOUT_FILENO;  // the reply
  int err_fd = STDERR_FILENO;  // diagnostics
};

// The delete action: cleans up after a sandbox whose shim is gone, from the
// files it left alone (the orphaned VM monitor, its dead socket, the host
// networking, the jail, the runtime state directory, the bundle's address
// file), and writes
// containerd's DeleteResponse.
// Every step after the id check is best effort. The state directory stays
// when a step it describes did not finish, so that running delete again can
// finish it. Returns the exit status: 0, or 1 for an invalid sandbox id.
platform::Awaitable<int> run_delete_action(DeleteInputs inputs);

}  // namespace kelvo::shim::entry
