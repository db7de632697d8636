/*
 * Checks on a real file system that a listener is published whole, that it refuses an occupied
 * path, and that stale sockets can be cleared. Each test works below the root of its own temporary
 * tree. After successes and failures alike the tests look at the directory itself, since leftovers
 * or a replaced file would not show in the returned value.
 */
#include "platform/socket/listening_socket.hpp"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"

namespace kelvo::platform::socket {
namespace {

namespace fs = std::filesystem;

class ListeningSocket : public ::testing::Test {
 protected:
  // Looks at the direct children of `dir` only, which is enough because the temporary directory is
  // made right beside the socket.
  bool leftover_temp_dirs(const fs::path& dir) const {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".kelvo-sandbox-socket-")) return true;
    }
    return false;
  }

  boost::asio::io_context io_;
  testing::HostTree tree_;
  // Initialised from `tree_`, so it has to be declared after it.
  fs::path root_ = tree_.paths().root();
};

TEST_F(ListeningSocket, PublishesASocketWithPrivateModesAndNoLeftovers) {
  const fs::path path = root_ / "a/b/s.sock";
  // With no umask in the way, the modes found below must come from the code under test and not
  // from the environment.
  const mode_t old_umask = ::umask(0);
  auto listener = create_listener(io_.get_executor(), "unix://" + path.string());
  ::umask(old_umask);
  ASSERT_TRUE(listener) << listener.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The missing parents "a" and "a/b" are created on the way; owner_all is mode 0700.
  EXPECT_EQ(fs::status(root_ / "a").permissions(), fs::perms::owner_all);
  EXPECT_FALSE(leftover_temp_dirs(path.parent_path()));
  EXPECT_TRUE(listener->is_open());
}

TEST_F(ListeningSocket, NeverReplacesWhatIsAtThePath) {
  const fs::path path = root_ / "taken";
  std::ofstream(path) << "keep me";
  auto refused = create_listener(io_.get_executor(), path.string());  // a bare path works too
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::error_code(EADDRINUSE, std::generic_category()));
  EXPECT_EQ(refused.error().text, "bind Address already in use (os error 98)");
  std::ifstream kept(path);
  // The refusal alone would not prove the file survived, so its contents are read back.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  EXPECT_FALSE(leftover_temp_dirs(root_));

  // A second server for the same socket gets "address in use" as well.
  const fs::path socket = root_ / "shared.sock";
  auto first = create_listener(io_.get_executor(), socket.string());
  ASSERT_TRUE(first);
  // `first` is still open here, but the refusal comes from the existing path, not from a live
  // listener.
  auto second = create_listener(io_.get_executor(), socket.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code.value(), EADDRINUSE);
}

TEST_F(ListeningSocket, GivesUpWhenEveryDrawnTemporaryNameIsTaken) {
  fs::create_directory(root_ / ".kelvo-sandbox-socket-AAAAAA");
  int draws = 0;
  // Returns the same taken name on each draw and counts the draws, so the test can see exactly
  // where the search gives up.
  auto always_taken = [&]() -> std::expected<std::string, std::error_code> {
    ++draws;
    return "AAAAAA";
  };
  const fs::path path = root_ / "s.sock";
  auto refused = create_listener(io_.get_executor(), path.string(), always_taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::error_code(EEXIST, std::generic_category()));
  EXPECT_EQ(refused.error().text, "bind too many temporary files exist");
  EXPECT_EQ(draws, 100);
  // symlink_status does not follow links, so even a dangling link left at the path would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(fs::is_empty(root_ / ".kelvo-sandbox-socket-AAAAAA"));  // the taken one is not ours to remove
}

TEST_F(ListeningSocket, AnAddressWithoutAPathHasNoParent) {
  auto refused = create_listener(io_.get_executor(), "unix://");
  ASSERT_FALSE(refused);
  // The two spaces are right: the empty path stands between them.
  EXPECT_EQ(refused.error().text, "bind socket path  has no parent");
}

TEST_F(ListeningSocket, StaleSocketRemovalTouchesSocketsOnly) {
  const fs::path file = root_ / "file";
  const fs::path dir = root_ / "dir";
  std::ofstream(file) << "x";
  fs::create_directory(dir);
  // A regular file, a directory and a missing path must all be passed over without an error.
  remove_stale_socket(file.string());
  remove_stale_socket("unix://" + dir.string());
  remove_stale_socket((root_ / "missing").string());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir));

  // The listener is closed at the end of the inner block, but its file stays: closing a Unix
  // socket does not unlink its path. That makes it a stale socket.
  const fs::path socket = root_ / "s.sock";
  { auto listener = create_listener(io_.get_executor(), socket.string()); }
  const fs::path link = root_ / "link";
  fs::create_symlink(socket, link);
  remove_stale_socket(link.string());
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));  // the link went
  EXPECT_TRUE(fs::exists(socket));                          // not what it points to
  remove_stale_socket("unix://" + socket.string());
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace kelvo::platform::socket
