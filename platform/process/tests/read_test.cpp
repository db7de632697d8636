/*
 * Checks the limits of the two ways to read a child's output, using programs that write a known or
 * endless amount. output() must accept exactly the cap and fail beyond it, with an error that
 * names the stream; read_prefix must cut the text but let the writer finish.
 */
#include "platform/process/read.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/testing/run.hpp"

namespace kelvo::platform::process {
namespace {

namespace asio = boost::asio;

// 65536 bytes, four times the readers' 16 KiB buffer, so reaching it takes several reads.
constexpr std::size_t kCap = 64 * 1024;

// A stream over the cap ends the run at once, whatever the command does next.
TEST(ProcessOutput, AStreamOverItsCapFailsNamingTheStreamTheProgramAndTheCap) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string error;  // empty: the run succeeds with exactly kCap bytes of stdout
  };
  const std::string cap = std::to_string(kCap);
  // In the last case 65537 is one byte over the cap, and exec gives the sleep the shell's pid, so
  // the kill ends it; otherwise its open stderr would hold the run for ten minutes.
  const Case cases[] = {
      {"exactly the cap", {"head", "-c", cap, "/dev/zero"}, ""},
      {"endless stdout", {"yes"}, "read stdout of yes: output is larger than 65536 bytes"},
      {"endless stderr", {"sh", "-c", "yes >&2"}, "read stderr of sh: output is larger than 65536 bytes"},
      {"over the cap, then long quiet with stderr open",
       {"sh", "-c", "head -c 65537 /dev/zero; exec sleep 600"},
       "read stdout of sh: output is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto result = testing::run(io, output(Command(c.argv), kCap));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
      EXPECT_EQ(result->out.size(), kCap) << c.name;
      EXPECT_TRUE(result->status.success()) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().to_string(), c.error) << c.name;
    }
  }
}

// The writer is never held up: everything past the kept prefix is drained.
TEST(ProcessOutput, APrefixReadKeepsItsBytesAndDrainsTheRest) {
  // The largest size leaves 196608 bytes after the prefix, more than a default Linux pipe holds,
  // so head would stall if reading stopped there.
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, kCap + 1, 4 * kCap}) {
    asio::io_context io;
    Command command({"head", "-c", std::to_string(size), "/dev/zero"});
    command.out = Stdio::pipe();
    auto child = spawn(io.get_executor(), command);
    ASSERT_TRUE(child);
    auto pipe = child->take_stdout();
    auto kept = testing::run(io, read_prefix(*pipe, kCap));
    ASSERT_TRUE(kept) << kept.error().to_string();
    EXPECT_EQ(kept->size(), std::min(size, kCap));
    auto status = testing::run(io, child->wait());
    ASSERT_TRUE(status);
    // Had the pipe been closed early, head would have failed on its write instead of exiting with
    // 0.
    EXPECT_TRUE(status->success()) << size;
  }
}

}  // namespace
}  // namespace kelvo::platform::process
