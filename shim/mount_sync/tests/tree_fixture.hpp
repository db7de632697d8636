// A rooted source tree on the test program's private tmpfs, a pool for the
// passes' host reads and a sink that records what they apply.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "platform/testing/host_tree.hpp"
#include "shim/mount_sync/tests/recording_sink.hpp"

namespace kelvo::shim::mount_sync::testing {

class TreeFixture : public ::testing::Test {
 protected:
  // The host path of `relative` below the pod root.
  std::string host(std::string_view relative) const { return (pod_ / relative).string(); }
  void file(std::string_view relative, std::string_view contents) const {
    tree_.holds("/pod/" + std::string(relative), contents);
  }
  void dir(std::string_view relative) const { std::filesystem::create_directories(host(relative)); }
  void link(std::string_view relative, std::string_view target) const {
    std::filesystem::create_symlink(target, host(relative));
  }
  void fifo(std::string_view relative) const { ASSERT_EQ(::mkfifo(host(relative).c_str(), 0600), 0); }
  // Outside the pod root.
  std::string outside(std::string_view name) const { return tree_.paths()("/" + std::string(name)).string(); }
  void outside_file(std::string_view name, std::string_view contents) const {
    tree_.holds("/" + std::string(name), contents);
  }

  platform::testing::HostTree tree_;
  std::filesystem::path pod_ = tree_.paths()("/pod");
  std::shared_ptr<platform::fs::RootedDir> root_ = std::make_shared<platform::fs::RootedDir>(pod_.string());
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{2};
};

}  // namespace kelvo::shim::mount_sync::testing
