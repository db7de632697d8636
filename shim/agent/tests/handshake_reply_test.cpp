/*
 * Tests the reply reader and the reply check without a socket, from tables of input and expected
 * outcome. The first table varies how the bytes are split over reads and how close a line comes to
 * the size limit; the second looks at the content of a finished line.
 */
#include "shim/agent/handshake_reply.hpp"

#include <gtest/gtest.h>

namespace kelvo::shim::agent {
namespace {

using Progress = ReplyLine::Progress;

// Feeds `reads` one after another, as long as the reader asks for more.
std::pair<Progress, std::string> gather(const std::vector<std::string>& reads) {
  ReplyLine reply;
  Progress progress = Progress::More;
  for (const auto& bytes : reads) {
    progress = reply.add(bytes);
    if (progress != Progress::More) break;
  }
  return {progress, reply.text()};
}

TEST(ReplyLineTest, EndsAtTheFirstNewlineWhereverTheReadsSplitIt) {
  // 3 + 8188 + 1 bytes make exactly kReplyLimit, the longest line that can complete. In the last
  // case below, 8191 bytes leave room for one more, so "y" is taken and its newline is cut off.
  const std::string at_limit = "OK " + std::string(kReplyLimit - 4, 'x') + "\n";
  const struct {
    std::vector<std::string> reads;
    Progress progress;
    std::string line;
  } cases[] = {
      {{"OK 5\n"}, Progress::Complete, "OK 5\n"},
      {{"O", "K", " 5", "\n"}, Progress::Complete, "OK 5\n"},
      {{"OK 5\nagent bytes"}, Progress::Complete, "OK 5\n"},
      {{"OK 5", "\n\n"}, Progress::Complete, "OK 5\n"},
      {{"OK", " 5"}, Progress::More, "OK 5"},
      {{at_limit}, Progress::Complete, at_limit},
      {{at_limit.substr(0, 100), at_limit.substr(100)}, Progress::Complete, at_limit},
      {{std::string(kReplyLimit, 'x') + "\n"}, Progress::TooLong, std::string(kReplyLimit, 'x')},
      {{std::string(kReplyLimit - 1, 'x'), "y\n"}, Progress::TooLong, std::string(kReplyLimit - 1, 'x') + "y"},
  };
  for (const auto& c : cases) {
    // Lines can be 8192 bytes long, so the trace shows just their start.
    SCOPED_TRACE(c.line.substr(0, 20));
    const auto [progress, line] = gather(c.reads);
    EXPECT_EQ(progress, c.progress);
    EXPECT_EQ(line, c.line);
  }
}

TEST(ReplyLineTest, AcceptsUtf8LinesThatBeginWithOkAndASpace) {
  // Each pair holds a line and the expected error text, empty when the line is accepted. The lone
  // C3 line begins "OK " and still fails, since a newline cannot continue that sequence.
  const std::pair<std::string, std::string> cases[] = {
      {"OK 1073741824\n", ""},
      {"OK \n", ""},
      {"OK caf\xc3\xa9\n", ""},
      {"OK\n", "ttrpc err: vsock connect failed: OK\n"},
      {"", "ttrpc err: vsock connect failed: "},
      {" OK 5\n", "ttrpc err: vsock connect failed:  OK 5\n"},
      {"OK \xc3\n", "ttrpc err: read response: stream did not contain valid UTF-8"},
  };
  for (const auto& [line, error] : cases) {
    const auto checked = check_reply(line);
    EXPECT_EQ(checked ? "" : checked.error().to_string(), error) << line;
  }
}

}  // namespace
}  // namespace kelvo::shim::agent
