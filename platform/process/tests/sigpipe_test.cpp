#include "platform/fs/sigpipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::process {
namespace {

// Whether the "SigIgn:" mask of a /proc/<pid>/status text has SIGPIPE.
bool ignores_sigpipe(const std::string& status) {
  const auto at = status.find("SigIgn:");
  if (at == std::string::npos) return false;
  const std::uint64_t mask = std::stoull(status.substr(at + 7), nullptr, 16);
  return ((mask >> (SIGPIPE - 1)) & 1) != 0;
}

// Its own suite, so that it runs in a process of its own: ignoring SIGPIPE lasts.
TEST(SigpipeIgnored, AGoneReaderFailsTheWriteWithEpipeAndAChildStartsWithTheDefault) {
  fs::ignore_sigpipe();
  auto own = fs::read_file("/proc/self/status", 64 * 1024);
  ASSERT_TRUE(own);
  ASSERT_TRUE(ignores_sigpipe(*own));

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  fs::UniqueFd writer(ends[1]);
  ::close(ends[0]);
  std::size_t written = 0;
  auto gone = fs::write_available(writer.get(), "x", written);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Broken pipe (os error 32)");

  boost::asio::io_context io;
  auto child = testing::run(io, output(Command({"cat", "/proc/self/status"}), testing::kCommandOutputMaxBytes));
  ASSERT_TRUE(child) << child.error().to_string();
  ASSERT_TRUE(child->status.success());
  EXPECT_FALSE(ignores_sigpipe(child->out));
}

}  // namespace
}  // namespace kelvo::platform::process
