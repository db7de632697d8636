#include "build_paths.hpp"
#include "shim/vm/glowspindle_api.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/vm_monitor/record.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::vm {
namespace {

namespace asio = boost::asio;
using Env = std::map<std::string, std::optional<std::string>>;
using Reply = std::expected<std::string, VmError>;

// Runs the VM monitor stand-in on a socket in a fresh directory.
class GlowspindleApiTest : public ::testing::Test {
 protected:
  // Starts the stand-in with `env` on top of the record file and waits until it serves.
  void start_monitor(Env env) {
    platform::process::Command command({build_paths::kFakeVmMonitorExecutable, "--api-sock", socket_.native()});
    command.in = platform::process::Stdio::null();
    command.out = platform::process::Stdio::pipe();
    command.env = std::move(env);
    // Set after the test's own variables have been moved in, so the record path wins over an entry
    // of the same name.
    command.env["KELVO_FAKE_VM_RECORD"] = record_.native();
    auto child = platform::process::spawn(io_.get_executor(), command);
    if (!child) throw std::runtime_error(child.error().to_string());
    monitor_.emplace(std::move(*child));
    out_.emplace(std::move(*monitor_->take_stdout()));
    ASSERT_EQ(platform::testing::run(io_, next_output_line()), "ready");
  }

  // A read may bring in more than one line, so the surplus stays in output_ for the next call.
  // With "ready\nacc" buffered, size is 6: the line is the first 5 bytes, 6 are erased, and "acc"
  // remains.
  platform::Awaitable<std::string> next_output_line() {
    const std::size_t size =
        co_await asio::async_read_until(*out_, asio::dynamic_buffer(output_), '\n', asio::use_awaitable);
    std::string line = output_.substr(0, size - 1);
    output_.erase(0, size);
    co_return line;
  }

  // Blocks the test until the request has finished, running whatever else is pending on io_
  // meanwhile.
  Reply call(std::string method, std::string path, std::string body) {
    return platform::testing::run(io_, api_request(socket_, std::move(method), std::move(path), std::move(body)));
  }

  std::vector<nlohmann::json> records() { return fakes::vm_monitor::read_records(record_); }

  // io_ is declared first so that it is destroyed last, after the child and the pipe that use its
  // executor. dir_, socket_ and record_ are each initialised from a member above them, so their
  // order matters too.
  asio::io_context io_;
  platform::testing::HostTree tree_;
  std::filesystem::path dir_ = tree_.paths().root();
  std::filesystem::path socket_ = dir_ / "glowspindle.socket";
  std::filesystem::path record_ = dir_ / "record.jsonl";
  std::optional<platform::process::Child> monitor_;
  std::optional<platform::process::Pipe> out_;
  std::string output_;
};

TEST_F(GlowspindleApiTest, SendsOneRequestWithExactlyTheJsonHeadersAndAFixedLengthBody) {
  start_monitor({});
  const std::string body = R"({"vcpu_count":2,"mem_size_mib":512})";
  const auto reply = call("PUT", "/machine-config", body);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "");  // 204 No Content

  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  // The headers are compared as a list of pairs, so an extra, repeated or reordered header fails
  // the test, which a map could hide. The body here is 35 bytes long, and that is the
  // Content-Length expected.
  const nlohmann::json expected = {
      {"event", "request"},
      {"connection", 1},
      {"method", "PUT"},
      {"path", "/machine-config"},
      {"headers", nlohmann::json::array({nlohmann::json::array({"Host", "localhost"}),
                                         nlohmann::json::array({"Content-Type", "application/json"}),
                                         nlohmann::json::array({"Content-Length", std::to_string(body.size())})})},
      {"body", body},
  };
  EXPECT_EQ(lines[0], expected);
}

TEST_F(GlowspindleApiTest, RepliesBecomeTheBodyOrAnApiErrorWithTheStatusAndBodyVerbatim) {
  struct Case {
    std::string method;
    std::string path;
    std::string status;
    std::string body;
    std::optional<std::string> success;  // otherwise the Api text below
    std::string error;
  };
  // The status alone decides the outcome: 200 and 299 succeed, while 199 and 300, just outside
  // that range, become errors even with an empty body. Bad UTF-8 gives one replacement character
  // for each broken sequence, not for each byte: "\xe2\x82x" has two bytes of an unfinished
  // character and becomes a single U+FFFD followed by x.
  const Case cases[] = {
      {"PATCH", "/drives/image_0", "200", "{\"ok\":true}", "{\"ok\":true}", ""},
      {"PUT", "/boot-source", "299", "", "", ""},
      {"PUT", "/drives/rootfs", "400", "{\"fault_message\":\"bad \\\"drive\\\"\"}", std::nullopt,
       "PUT /drives/rootfs: 400 Bad Request - {\"fault_message\":\"bad \\\"drive\\\"\"}"},
      // Redirects are errors and never followed.
      {"PUT", "/actions", "301", "moved", std::nullopt, "PUT /actions: 301 Moved Permanently - moved"},
      {"PUT", "/actions", "300", "", std::nullopt, "PUT /actions: 300 Multiple Choices - "},
      {"PATCH", "/drives/image_3", "399", "x", std::nullopt, "PATCH /drives/image_3: 399 <unknown status code> - x"},
      {"PUT", "/vsock", "500", "oops", std::nullopt, "PUT /vsock: 500 Internal Server Error - oops"},
      {"PUT", "/vsock", "199", "", std::nullopt, "PUT /vsock: 199 <unknown status code> - "},
      // Invalid UTF-8 arrives with replacement characters, not as a failure.
      {"PUT", "/logger", "200", "a\xff" "b\xc3", "a\uFFFD" "b\uFFFD", ""},
      {"PUT", "/logger", "422", "\xe2\x82x", std::nullopt, "PUT /logger: 422 Unprocessable Entity - \uFFFDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.status);
    // Every round starts a new monitor on the same record file, and the count of one below must
    // cover this round alone.
    std::filesystem::remove(record_);
    start_monitor({{"KELVO_FAKE_VM_REPLY_PATH", c.path},
                   {"KELVO_FAKE_VM_REPLY_STATUS", c.status},
                   {"KELVO_FAKE_VM_REPLY_BODY", c.body}});
    const auto reply = call(c.method, c.path, "{}");
    if (c.success) {
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ(*reply, *c.success);
    } else {
      ASSERT_FALSE(reply) << *reply;
      EXPECT_EQ(reply.error().kind(), VmError::Kind::Api);
      EXPECT_EQ(reply.error().to_string(), "API request failed: " + c.error);
    }
    EXPECT_EQ(records().size(), 1u);
    monitor_.reset();  // kills it
  }
}

TEST_F(GlowspindleApiTest, PutDiscardsTheBodyAndKeepsTheError) {
  // The configured reply applies to this path alone, so one monitor can accept the first put and
  // refuse the second.
  start_monitor({{"KELVO_FAKE_VM_REPLY_PATH", "/drives/rootfs"},
                 {"KELVO_FAKE_VM_REPLY_STATUS", "400"},
                 {"KELVO_FAKE_VM_REPLY_BODY", "no"}});
  const auto accepted = platform::testing::run(io_, put(socket_, "/boot-source", "{}"));
  EXPECT_TRUE(accepted) << accepted.error().to_string();
  const auto refused = platform::testing::run(io_, put(socket_, "/drives/rootfs", "{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "API request failed: PUT /drives/rootfs: 400 Bad Request - no");
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "PUT");
  EXPECT_EQ(lines[1]["path"], "/drives/rootfs");
}

TEST_F(GlowspindleApiTest, TransportFailuresNameTheirStep) {
  // No monitor: nothing to connect to.
  const std::pair<std::filesystem::path, std::string> unreachable[] = {
      {socket_, "HTTP error: connect to socket: No such file or directory (os error 2)"},
      {dir_ / std::string(120, 's'), "HTTP error: connect to socket: File name too long (os error 36)"},
      {record_, "HTTP error: connect to socket: Connection refused (os error 111)"},
  };
  // With the file in place, connecting to it is refused instead of not found. The 120-character
  // name fails earlier, since a Linux socket address has 108 bytes for its path.
  ASSERT_TRUE(platform::fs::write_file(record_, ""));  // a file that is not a socket
  for (const auto& [socket, text] : unreachable) {
    const auto reply = platform::testing::run(io_, api_request(socket, "PUT", "/machine-config", "{}"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), VmError::Kind::Http);
    EXPECT_EQ(reply.error().to_string(), text);
  }

  // The monitor reads the request and closes without a reply: step 5, not 6.
  start_monitor({{"KELVO_FAKE_VM_MODE", "close"}});
  const auto closed = call("PUT", "/machine-config", "{}");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), VmError::Kind::Http);
  // The step's prefix is what the test fixes; the rest of the text is left open and printed when
  // the check fails.
  EXPECT_TRUE(closed.error().to_string().starts_with("HTTP error: send request: ")) << closed.error().to_string();
  // The one record shows that the request had arrived in full before the connection closed, so
  // this is not another connect failure.
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(GlowspindleApiTest, AMonitorThatNeverAnswersLeavesTheCallPendingUntilTheCallerGivesUp) {
  start_monitor({{"KELVO_FAKE_VM_MODE", "hang"}});
  using namespace asio::experimental::awaitable_operators;
  // The || operator finishes with the first side to complete and cancels the other, which is how
  // the pending request is ended here. A failed request would also complete, since Reply carries
  // its error as a value; index 1 therefore shows that the request was still waiting when the
  // monitor reported the connection.
  auto race = [&]() -> platform::Awaitable<std::variant<Reply, std::string>> {
    co_return co_await (api_request(socket_, "PUT", "/actions", "{}") || next_output_line());
  };
  const auto outcome = platform::testing::run(io_, race());
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<1>(outcome), "accepted 1");
}

TEST_F(GlowspindleApiTest, MethodsAndPathsThatAreNotValidHttpFailToBuildAndSendNothing) {
  start_monitor({});
  // The methods contain a space, nothing at all, or a line break; the paths are empty, lack the
  // leading slash, or contain a space or a line break. Sent as it stands, "/a\r\nX: y" would end
  // the request line early and add a header of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"PU T", "/actions"}, {"", "/actions"}, {"PUT\r\n", "/actions"}, {"PUT", "actions"},
      {"PUT", ""},          {"PUT", "/a b"},  {"PUT", "/a\r\nX: y"},   {"PUT", "http://localhost/actions"},
  };
  for (const auto& [method, path] : cases) {
    const auto reply = call(method, path, "{}");
    ASSERT_FALSE(reply) << method << " " << path;
    EXPECT_EQ(reply.error().kind(), VmError::Kind::Http);
    EXPECT_TRUE(reply.error().to_string().starts_with("HTTP error: build request: ")) << reply.error().to_string();
  }
  // One monitor serves the whole loop, so a single look at the end covers all the cases: none got
  // as far as sending a request.
  EXPECT_TRUE(records().empty());
}

TEST_F(GlowspindleApiTest, ConcurrentCallsUseAConnectionEach) {
  start_monitor({});
  using namespace asio::experimental::awaitable_operators;
  // The && operator starts both requests on the one io_context and waits for both, so they overlap
  // without a second thread.
  auto both = [&]() -> platform::Awaitable<std::tuple<Reply, Reply>> {
    co_return co_await (api_request(socket_, "PUT", "/drives/a", "{\"a\":1}") &&
                        api_request(socket_, "PATCH", "/drives/b", "{\"b\":2}"));
  };
  const auto [first, second] = platform::testing::run(io_, both());
  EXPECT_TRUE(first && second);
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0]["connection"], lines[1]["connection"]);
  // Collected in a set because either request may be recorded first.
  std::set<std::string> paths;
  for (const auto& line : lines) paths.insert(line["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"/drives/a", "/drives/b"}));
}

// A monitor in this process that answers the one request it accepts with
// `reply`, byte for byte, then hangs up.
platform::Awaitable<void> answer_once(asio::local::stream_protocol::acceptor& acceptor, std::string reply) {
  // Errors come back as values instead of exceptions. A client that hangs up in the middle of an
  // oversized reply makes the write fail, and a throw from here would end the && in the test
  // before its Reply could be checked.
  const auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [accepted, peer] = co_await acceptor.async_accept(tuple);
  // `accepted` is the error code of the accept, so true means that it failed.
  if (accepted) co_return;
  std::string request;
  (void)co_await asio::async_read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n", tuple);
  (void)co_await asio::async_write(peer, asio::buffer(reply), tuple);
}

TEST_F(GlowspindleApiTest, ARepliesHeaderAndBodyAreBoundedHoweverTheBodyIsFramed) {
  const std::string limit = std::to_string(kMaxReplyBodyBytes);
  const std::string body_too_large = "reply body larger than " + limit + " bytes";
  const std::string chunk(200'000, 'c');
  struct Case {
    std::string what;
    std::string reply;
    std::string error;  // empty: a body of exactly the limit
  };
  // The prefix tells when the excess is noticed. A Content-Length over the limit is refused as
  // soon as the header is read, still under "send request", while chunked and unframed bodies are
  // found too large as they are read, under "read response". The chunk size 30d40 is hexadecimal
  // for 200,000, so the two chunks carry 400,000 bytes with no total announced. The filler
  // header's value alone fills the header limit, and the remaining header bytes go past it.
  const Case cases[] = {
      {"length at the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: " + limit + "\r\n\r\n" + std::string(kMaxReplyBodyBytes, 'a'), ""},
      {"length over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxReplyBodyBytes + 1) + "\r\n\r\n" +
           std::string(kMaxReplyBodyBytes + 1, 'a'),
       "send request: " + body_too_large},
      {"chunks over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n" + chunk + "\r\n30d40\r\n" + chunk +
           "\r\n0\r\n\r\n",
       "read response: " + body_too_large},
      {"until the end of the connection, over the limit",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kMaxReplyBodyBytes + 1, 'a'),
       "read response: " + body_too_large},
      {"header over its limit",
       "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(kMaxReplyHeaderBytes, 'h') + "\r\nContent-Length: 0\r\n\r\n",
       "send request: reply header larger than " + std::to_string(kMaxReplyHeaderBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Closing an acceptor leaves its socket file behind, and binding to an existing path fails, so
    // the file of the previous round has to go first.
    std::filesystem::remove(socket_);
    asio::local::stream_protocol::acceptor acceptor(io_, asio::local::stream_protocol::endpoint(socket_.native()));
    using namespace asio::experimental::awaitable_operators;
    // Client and monitor take turns on the same io_context, so neither may block it. answer_once()
    // yields nothing, which leaves the Reply as the sole result of the && expression.
    auto exchange = [&]() -> platform::Awaitable<Reply> {
      co_return co_await (api_request(socket_, "GET", "/metrics", "{}") && answer_once(acceptor, c.reply));
    };
    const auto reply = platform::testing::run(io_, exchange());
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ(reply->size(), kMaxReplyBodyBytes);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind(), VmError::Kind::Http);
      EXPECT_EQ(reply.error().to_string(), "HTTP error: " + c.error);
    }
  }
}

// Codes without a registered reason get the placeholder, including 444 and 499, which are in
// unofficial use, and 999, which lies outside the standard classes. The number itself is kept in
// each case.
TEST(GlowspindleStatusText, RegisteredReasonsOrUnknown) {
  const std::pair<unsigned, const char*> cases[] = {
      {200, "200 OK"},          {204, "204 No Content"},
      {308, "308 Permanent Redirect"}, {400, "400 Bad Request"},
      {404, "404 Not Found"},   {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"}, {299, "299 <unknown status code>"},
      {444, "444 <unknown status code>"}, {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"}, {999, "999 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

}  // namespace
}  // namespace kelvo::shim::vm
