#include "shim/state/vm_pid.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::state {
namespace {

TEST(PersistedVmPid, IsWrittenAsCompactJsonWithoutNewline) {
  EXPECT_EQ(format_persisted_vm_pid({4242, 9217}), R"({"pid":4242,"inode_id":9217})");
  const PersistedVmPid widest{4294967295u, 18446744073709551615u};
  EXPECT_EQ(parse_persisted_vm_pid(format_persisted_vm_pid(widest)), widest);
}

TEST(PersistedVmPid, AcceptsEveryFormTheReaderAllows) {
  const PersistedVmPid expected{4242, 9217};
  for (const std::string_view text : {
           R"({"pid":4242,"inode_id":9217})",
           R"({"inode_id":9217,"pid":4242})",
           R"({"pid":4242,"extra":{"pid":1,"list":[1,{"inode_id":2}]},"inode_id":9217,"more":"x"})",
           " \n\t{ \"pid\" : 4242 , \"inode_id\" : 9217 }\r\n ",
           "[4242, 9217]",
           R"({"pid":4242,"inode_id":9217,"x":null,"x":true})",
       }) {
    auto parsed = parse_persisted_vm_pid(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(PersistedVmPid, RefusesWhatIsNotExactlyOneRecord) {
  struct Case {
    std::string text;
    std::string_view error_part;
  };
  for (const auto& [text, error_part] : std::initializer_list<Case>{
           {R"({"pid":1,"inode_id":2}x)", "expected end of input"},
           {R"({"pid":1,"inode_id":2}{})", "expected end of input"},
           {R"({"pid":1,"pid":1,"inode_id":2})", "duplicate field pid"},
           {R"({"pid":1,"inode_id":2,"inode_id":2})", "duplicate field inode_id"},
           {R"({"inode_id":2})", "missing field pid"},
           {R"({"pid":1})", "missing field inode_id"},
           {R"({"pid":-1,"inode_id":2})", "negative integer -1"},
           {R"({"pid":-0,"inode_id":2})", "negative integer -0"},
           {R"({"pid":1,"inode_id":-0})", "negative integer -0"},
           {R"({"pid":4294967296,"inode_id":2})", "pid out of range: 4294967296"},
           {R"({"pid":1,"inode_id":18446744073709551616})", "not an unsigned integer"},
           {R"({"pid":1.0,"inode_id":2})", "not an unsigned integer"},
           {R"({"pid":"1","inode_id":2})", "a string"},
           {R"({"pid":[1],"inode_id":2})", "invalid type for pid: an array"},
           {"[1]", "invalid length 1"},
           {"[1,2,3]", "invalid length"},
           {"42", "expected an object or an array"},
           {"", "unexpected end of input"},
           {R"({"pid":1,"inode_id":2,"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
            "nesting deeper than 64 levels"},
       }) {
    auto parsed = parse_persisted_vm_pid(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().to_string().find(error_part), std::string::npos)
        << text << ": " << parsed.error().to_string();
  }
}

TEST(PersistedVmPid, NamesALiveProcessByItsPidfsInode) {
  boost::asio::io_context io;
  auto child = platform::process::spawn(io.get_executor(), platform::process::Command({"sleep", "600"}));
  ASSERT_TRUE(child) << child.error().to_string();
  const auto pid = static_cast<std::uint32_t>(child->pid());

  auto record = persisted_vm_pid_of(pid);
  ASSERT_TRUE(record) << record.error().to_string();
  ASSERT_TRUE(record->has_value());
  struct stat own {};
  ASSERT_EQ(::fstat(child->pidfd(), &own), 0);
  EXPECT_EQ(**record, (PersistedVmPid{pid, own.st_ino}));

  // Once the process is gone there is nothing to record.
  ASSERT_TRUE(child->kill(SIGKILL));
  ASSERT_TRUE(platform::testing::run(io, child->wait()));
  auto gone = persisted_vm_pid_of(pid);
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_FALSE(gone->has_value());
}

TEST(PersistedVmPid, RefusesPidZero) {
  auto record = persisted_vm_pid_of(0);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().to_string(), "open pidfd for VM process: invalid pid 0");
}

}  // namespace
}  // namespace kelvo::shim::state
