#pragma once

#include <memory>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shim/mount_sync/sync_entry.hpp"

// Copying a pod's projected identity token into its guest.
namespace kelvo::shim::service::extension {

// One pass giving the guest, through `writer`, the current content of the
// token directory `token_dir` below `pod_root`. Refused with an error naming
// the path: a token directory that is a link or is reached through one, a
// file larger than one write carries, and a link inside that points out of
// the token directory. Nothing is written for a refused entry, nor outside
// the token directory; a write the guest refuses ends the pass with its error.
platform::Awaitable<platform::Result<void>> replicate_token_dir(std::shared_ptr<mount_sync::EntrySink> writer,
                                                                std::shared_ptr<platform::fs::RootedDir> pod_root,
                                                                std::string token_dir,
                                                                platform::async::BlockingPool& pool);

}  // namespace kelvo::shim::service::extension
