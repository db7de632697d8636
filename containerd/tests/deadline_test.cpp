// Calls to a containerd that takes them and never answers end at their
// limit: the cap of their kind, or the ttrpc caller's deadline when earlier.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "containerd/connection.hpp"
#include "containerd/content_ingest.hpp"
#include "containerd/content_read.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/images.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/tests/silent_containerd.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::containerd::testing {
namespace {

using namespace std::chrono_literals;
using platform::Awaitable;
using platform::async::Duration;

// The two caps differ so that a call given the wrong kind's cap is caught: a content read under
// this one would end 2s early.
constexpr Duration kMetadataCap = 5s;
constexpr Duration kContentCap = 7s;

// Brings results of different value types to one type, so that one test body serves every call.
// Empty means the call succeeded.
template <class T>
std::optional<Error> error_of(const Result<T>& result) {
  return result ? std::nullopt : std::optional<Error>(result.error());
}

// The caller's deadline counts from the clock's time at the start of the test, and empty means the
// caller set none. The last field is the earlier of that deadline and the cap.
struct Case {
  std::string name;
  std::string method;
  std::function<Awaitable<std::optional<Error>>(const Connection&)> call;
  std::optional<Duration> caller_deadline_in;
  Duration gives_up_after;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Awaitable<std::optional<Error>> get_image_call(const Connection& connection) {
  co_return error_of(co_await get_image(connection, kK8sNamespace, "registry.example/app:1"));
}

Awaitable<std::optional<Error>> read_content_call(const Connection& connection) {
  co_return error_of(co_await read_content(connection, kK8sNamespace, sha256_digest(std::string_view("blob"))));
}

Awaitable<std::optional<Error>> write_blob_call(const Connection& connection) {
  // Lives in the coroutine's frame, so the bytes stay valid for as long as the write is suspended.
  const std::string blob = "blob";
  co_return error_of(co_await write_blob(connection, "kelvo-test-lease", sha256_digest(blob), blob));
}

class ContainerdDeadline : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto started = SilentContainerd::start();
    ASSERT_TRUE(started) << started.error().to_string();
    silent_ = std::move(*started);
    auto connected = platform::testing::run(io_, Connection::connect(pool_, silent_->socket()));
    ASSERT_TRUE(connected) << connected.error().to_string();
    // From here on the limits are measured on the manual clock, so they pass only when a test
    // advances it.
    connection_ = connected->with_caps(clock_, CallCaps(kMetadataCap, kContentCap));
  }

  // Members are destroyed in reverse order: the connection goes first, before the server, clock,
  // pool and context it works with.
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
  platform::async::ManualClock clock_;
  std::unique_ptr<SilentContainerd> silent_;
  std::optional<Connection> connection_;
};

TEST_P(ContainerdDeadline, ACallThatContainerdNeverAnswersEndsAtItsLimit) {
  const Case& c = GetParam();
  std::optional<platform::async::TimePoint> caller_deadline;
  if (c.caller_deadline_in) caller_deadline = clock_.now() + *c.caller_deadline_in;
  const Connection connection = connection_->for_caller(caller_deadline);

  // The outer optional is empty while the call is pending; the inner one is empty if it succeeded.
  // A single level could not tell the two apart.
  std::optional<std::optional<Error>> outcome;
  auto task = platform::async::spawn(io_.get_executor(), platform::async::CancellationToken(), "call",
                                     [&]() -> Awaitable<void> { outcome = co_await c.call(connection); });
  platform::testing::drain(io_);
  // The server notices the call in real time, not on the manual clock, hence a real wait. Fatal,
  // since front() below needs an entry.
  ASSERT_TRUE(silent_->wait_for_calls(1, 10s));
  const auto call = silent_->calls().front();
  EXPECT_EQ(call.method, c.method);
  // containerd is told the limit too (gRPC rounds it up a little on the wire), and so gives up on its side.
  ASSERT_TRUE(call.deadline_left);
  // Wide enough for rounding and a slow start, narrow enough to tell the caps apart. With a cap of
  // 5s the value must lie between 3s and 6s, which a 7s limit would miss.
  EXPECT_LT(*call.deadline_left, c.gives_up_after + 1s);
  EXPECT_GT(*call.deadline_left, c.gives_up_after - 2s);

  // One millisecond short of the limit, for example at 4.999s of 5s, the call must still be
  // pending. This catches a limit that fires early.
  clock_.advance(c.gives_up_after - 1ms);
  platform::testing::drain(io_);
  EXPECT_FALSE(outcome);

  clock_.advance(1ms);
  // The last millisecond makes the limit due. Joining gets a real 10s, because the call's end has
  // to come back from gRPC.
  platform::testing::run(io_, task.join(), 10s);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_TRUE((*outcome)->is(::grpc::StatusCode::DEADLINE_EXCEEDED)) << (*outcome)->to_string();
  // Ending the call locally is not enough: the server must see it given up as well.
  EXPECT_TRUE(silent_->wait_for_given_up(1, 10s));
}

// The limit is the earlier of cap and caller's deadline: 5s and 2s give 2s, 5s and 60s give 5s, 7s
// and 3s give 3s. The names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Calls, ContainerdDeadline,
    ::testing::Values(
        Case{"MetadataCallAtItsCap", "/containerd.services.images.v1.Images/Get", get_image_call, std::nullopt,
             kMetadataCap},
        Case{"MetadataCallAtTheCallersEarlierDeadline", "/containerd.services.images.v1.Images/Get", get_image_call,
             2s, 2s},
        Case{"MetadataCallAtItsCapBeforeALaterCallerDeadline", "/containerd.services.images.v1.Images/Get",
             get_image_call, 60s, kMetadataCap},
        Case{"ContentReadAtItsCap", "/containerd.services.content.v1.Content/Read", read_content_call,
             std::nullopt, kContentCap},
        Case{"ContentWriteAtTheCallersEarlierDeadline", "/containerd.services.content.v1.Content/Write",
             write_blob_call, 3s, 3s}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::containerd::testing
