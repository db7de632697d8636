/*
 * Runs the fake events executable as a child process, forwards one envelope to it over ttrpc, and
 * compares both the reply and the exact record line; a separate test covers the parsing of status
 * text. The fixture's forward_once() does a whole round: it starts the fake, connects, calls and
 * returns the reply. The fixed envelope, the call options and the expected line have to be changed
 * together.
 */
#include <stdlib.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "containerd/services/ttrpc/events/v1/events.pb.h"
#include "fakes/events_server/events_service.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::fakes::events_server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ttrpc = platform::ttrpc;

std::string forward_request() {
  containerd::services::events::ttrpc::v1::ForwardRequest request;
  auto* envelope = request.mutable_envelope();
  envelope->mutable_timestamp()->set_seconds(1700000000);
  envelope->mutable_timestamp()->set_nanos(5);
  envelope->set_namespace_("k8s.io");
  envelope->set_topic("/tasks/oom");
  envelope->mutable_event()->set_type_url("containerd.events.TaskOOM");
  // The 0xff byte is not valid UTF-8, so this value could not be stored as plain JSON text; the
  // record is expected to hold it as hex, "0a036331ff".
  envelope->mutable_event()->set_value(std::string{'\x0a', '\x03', 'c', '1', '\xff'});
  return request.SerializeAsString();
}

class FakeEventsTest : public ::testing::Test {
 protected:
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fake-events-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  ~FakeEventsTest() override { std::filesystem::remove_all(dir_); }

  // Starts the fake with `extra` arguments, forwards one envelope and returns the reply.
  ttrpc::TtrpcResult<std::string> forward_once(std::vector<std::string> extra) {
    std::vector<std::string> argv{build_paths::kFakeEventsExecutable, "--socket", socket_.native(), "--record",
                                  record_.native()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Held until this function returns, so the fake is there for the whole call.
    auto child = platform::testing::spawn_ready(io_, platform::process::Command(std::move(argv)));

    // The coroutine uses the lambda's captures by reference, so the lambda needs a name that
    // outlives it; run() drives it to its end before `forward` goes out of scope.
    auto forward = [&]() -> platform::Awaitable<ttrpc::TtrpcResult<std::string>> {
      auto socket = co_await ttrpc::connect_unix(co_await asio::this_coro::executor, socket_.native());
      if (!socket) co_return std::unexpected(socket.error());
      ttrpc::Client client(std::move(*socket));
      // "trace" appears twice to check that repeated metadata keys are kept, in order. The 5s
      // timeout is the 5000000000 ns in the expected line.
      ttrpc::CallOptions options(5s, {{"containerd-namespace-ttrpc", "k8s.io"}, {"trace", "a"}, {"trace", "b"}});
      co_return co_await client.call(kEventsService, "Forward", forward_request(), std::move(options));
    };
    return platform::testing::run(io_, forward());
  }

  asio::io_context io_;
  // Must stay ahead of the paths below, which are initialised from it.
  std::filesystem::path dir_ = make_dir();
  std::filesystem::path socket_ = dir_ / "events.sock";
  std::filesystem::path record_ = dir_ / "events.jsonl";
};

TEST_F(FakeEventsTest, RecordsTheForwardedEnvelopeAndAnswersAsScripted) {
  const std::string expected_record =
      R"({"namespace":"k8s.io","topic":"/tasks/oom","type_url":"containerd.events.TaskOOM","value_hex":"0a036331ff",)"
      R"("timestamp":{"seconds":1700000000,"nanos":5},"metadata":[["containerd-namespace-ttrpc","k8s.io"],)"
      R"(["trace","a"],["trace","b"]],"timeout_ns":5000000000})"
      "\n";
  // One run of the fake: its additional arguments, and the status expected back, or none for
  // success. The cases give the code once by name and once by number, and one message contains a
  // colon.
  struct Case {
    std::vector<std::string> extra;
    std::optional<ttrpc::Status> failure;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--fail-with", "UNAVAILABLE:containerd: shutting down"},
       ttrpc::Status(ttrpc::Code::Unavailable, "containerd: shutting down")},
      {{"--fail-with", "3:bad"}, ttrpc::Status(ttrpc::Code::InvalidArgument, "bad")},
  };
  for (const auto& c : cases) {
    // The fake appends to its record file, so without this the second case would find two lines
    // instead of one.
    std::filesystem::remove(record_);
    std::filesystem::remove(socket_);  // left by the previous run, which was killed
    const auto reply = forward_once(c.extra);
    if (c.failure) {
      ASSERT_FALSE(reply);
      // Makes sure the error is a status sent by the fake, not a failure to connect or a broken
      // connection.
      ASSERT_EQ(reply.error().kind(), ttrpc::TtrpcError::Kind::RpcStatus) << reply.error().to_string();
      EXPECT_EQ(reply.error().status(), *c.failure);
    } else {
      ASSERT_TRUE(reply) << reply.error().to_string();
      EXPECT_EQ(*reply, "");  // google.protobuf.Empty
    }
    const auto recorded = platform::fs::read_file(record_, platform::testing::kFileMaxBytes);
    ASSERT_TRUE(recorded) << recorded.error().to_string();
    // Compared for the failing cases too: a call answered with an error must still have been
    // recorded.
    EXPECT_EQ(*recorded, expected_record);
  }
}

// Only the first colon separates, so "NOT_FOUND:a:b" gives the message "a:b", and "2:" is accepted
// with an empty message.
TEST(FakeEventsStatus, ParsesCodeAndMessage) {
  const std::pair<const char*, ttrpc::Status> good[] = {
      {"14:down", ttrpc::Status(ttrpc::Code::Unavailable, "down")},
      {"NOT_FOUND:a:b", ttrpc::Status(ttrpc::Code::NotFound, "a:b")},
      {"2:", ttrpc::Status(ttrpc::Code::Unknown, "")},
  };
  for (const auto& [text, status] : good) {
    const auto parsed = parse_status(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().to_string();
    EXPECT_EQ(*parsed, status) << text;
  }
  // In turn: no colon, zero, the name of the success code, a name in the wrong case, a negative
  // number and an empty code.
  for (const char* text : {"down", "0:fine", "OK:fine", "unavailable:x", "-1:x", ":x"}) {
    EXPECT_FALSE(parse_status(text)) << text;
  }
}

}  // namespace
}  // namespace kelvo::fakes::events_server
