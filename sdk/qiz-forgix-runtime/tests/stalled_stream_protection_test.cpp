#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/stalled_stream_protection_config.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_logs.hpp"
#include "sdk/qiz-forgix-runtime/client/stalled_stream_protection/stalled_stream_protection_interceptor.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"

namespace qiz::forgix::runtime::client::stalled_stream_protection {
namespace {

using namespace std::chrono_literals;
using http::body::minimum_throughput::ThroughputVerdict;
using http::body::minimum_throughput::UploadThroughput;
using kelvo::platform::bytes::Bytes;

// Never has anything ready: a producer that stalls.
class StalledStream final : public types::BodyStream {
 public:
  types::Poll<types::Frame> poll_frame(const types::Waker&) override { return types::Pending{}; }
  bool is_end_stream() const override { return false; }
  types::SizeHint size_hint() const override { return {}; }
};

// Gives its bytes in one frame and knows it is done before its final poll.
class OneChunkStream final : public types::BodyStream {
 public:
  explicit OneChunkStream(std::string data) : data_(std::move(data)) {}
  types::Poll<types::Frame> poll_frame(const types::Waker&) override {
    if (!data_) return types::EndOfStream{};
    auto bytes = Bytes::copy_from(*data_);
    data_.reset();
    return types::Frame{std::move(bytes)};
  }
  bool is_end_stream() const override { return !data_; }
  types::SizeHint size_hint() const override { return {}; }

 private:
  std::optional<std::string> data_;
};

// Always has another 64 KiB ready: a producer faster than any peer.
class EndlessStream final : public types::BodyStream {
 public:
  types::Poll<types::Frame> poll_frame(const types::Waker&) override {
    return types::Frame{Bytes::copy_from(std::string(64 * 1024, 'u'))};
  }
  bool is_end_stream() const override { return false; }
  types::SizeHint size_hint() const override { return {}; }
};

// Gives the request the body `make` makes before it is signed and sent.
class UploadOf final : public runtime_api::Intercept {
 public:
  explicit UploadOf(std::function<types::SdkBody()> make) : make_(std::move(make)) {}
  std::string debug() const override { return "UploadOf"; }
  std::string_view name() const override { return "UploadOf"; }
  runtime_api::HookResult modify_before_signing(runtime_api::RequestViewMut view, const Components&,
                                                Bag&) const override {
    view.request_mut().body = make_();
    return {};
  }
  std::uint32_t overridden_hooks() const override { return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeSigning); }

 private:
  std::function<types::SdkBody()> make_;
};

struct Hooked {
  runtime_api::InterceptorContext context{runtime_api::Input::erase(std::string("in"))};
  types::ConfigBag cfg;
  runtime_api::HookResult result;
};

// Runs the upload hook on a request with `body`.
std::unique_ptr<Hooked> run_upload_hook(types::SdkBody body, kelvo::platform::async::ManualClock& clock,
                                        bool with_sleep = true, bool with_time_source = true,
                                        runtime_api::StalledStreamProtectionConfig config = {}) {
  auto hooked = std::make_unique<Hooked>();
  runtime_api::HttpRequest request{.method = "PUT", .uri = *runtime_api::Uri::parse("http://127.0.0.1/"), .headers = {}};
  request.body = std::move(body);
  hooked->context.set_request(std::move(request));
  types::Layer layer("test");
  layer.store_put(config);
  hooked->cfg.push_shared_layer(std::move(layer).freeze());
  auto parts = runtime_api::testing::stub_parts();
  if (with_sleep) parts.sleep_impl = {"test", async::SharedAsyncSleep::make<async::RuntimeSleep>(clock)};
  if (with_time_source) parts.time_source = {"test", async::SharedTimeSource::make<async::SystemTimeSource>(clock)};
  const runtime_api::RuntimeComponents components(std::move(parts));
  hooked->result = StalledStreamProtectionInterceptor().modify_before_transmit(
      runtime_api::RequestViewMut(hooked->context), components, hooked->cfg);
  return hooked;
}

TEST(ForgixStalledStreamUpload, HookNeedsASleepAndATimeSourceWhenEnabled) {
  struct Case {
    const char* name;
    bool sleep;
    bool time_source;
    bool upload_enabled;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no_sleep", false, true, true, "An async sleep implementation is required when stalled stream protection is enabled"},
      {"no_time_source", true, false, true, "A time source is required when stalled stream protection is enabled"},
      {"upload_disabled", false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo::platform::async::ManualClock clock;
    runtime_api::StalledStreamProtectionConfig config;
    config.upload_enabled = c.upload_enabled;
    const auto hooked = run_upload_hook(types::SdkBody::from_bytes(Bytes::copy_from("data")), clock, c.sleep,
                                        c.time_source, config);
    if (c.error) {
      ASSERT_FALSE(hooked->result);
      EXPECT_EQ(hooked->result.error()->display(), *c.error);
    } else {
      EXPECT_TRUE(hooked->result);
    }
    EXPECT_EQ(hooked->cfg.load<UploadThroughput>(), nullptr);
  }
}

TEST(ForgixStalledStreamUpload, OnlyAnEmptyBodyGoesWithoutRecorder) {
  const struct {
    const char* data;
    bool recorded;
    const char* record;
  } cases[] = {
      {"", false, "skipping stalled stream protection for zero length request body"},
      {"data", true, "adding stalled stream protection to request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    kelvo::platform::testing::LogCapture logs("trace");
    kelvo::platform::async::ManualClock clock;
    const auto hooked = run_upload_hook(types::SdkBody::from_bytes(Bytes::copy_from(c.data)), clock);
    ASSERT_TRUE(hooked->result);
    EXPECT_EQ(hooked->cfg.load<UploadThroughput>() != nullptr, c.recorded);
    EXPECT_TRUE(logs.contains(c.record));
  }
}

TEST(ForgixStalledStreamUpload, RecorderMarksTheLogsCompleteWhenTheBodyKnowsItIsDone) {
  kelvo::platform::testing::LogCapture logs("trace");
  kelvo::platform::async::ManualClock clock;
  const auto hooked =
      run_upload_hook(types::SdkBody::from_stream(std::make_unique<OneChunkStream>("0123456789")), clock);
  ASSERT_TRUE(hooked->result);
  const auto* upload = hooked->cfg.load<UploadThroughput>();
  ASSERT_NE(upload, nullptr);
  EXPECT_TRUE(logs.contains("adding stalled stream protection to request body"));

  auto& body = hooked->context.request_mut()->body;
  auto frame = body.poll_frame([] {});
  ASSERT_NE(frame.item(), nullptr);
  EXPECT_TRUE(logs.contains("received data: 10"));
  EXPECT_TRUE(logs.contains("stream reported end of stream before Poll::Ready(None) reached; marking stream complete"));
  std::lock_guard lock(upload->logs->mutex);
  EXPECT_TRUE(std::holds_alternative<ThroughputVerdict::Complete>(upload->logs->logs.report(
      types::SystemTime::from_chrono(clock.system_now()))
                                                                     .value));
  EXPECT_EQ(upload->logs->logs.buffer().entries[0].bytes, 10u);
}

TEST(ForgixStalledStreamUpload, AProducerThatYieldsNothingIsTheUserStalling) {
  kelvo::platform::async::ManualClock clock;
  const auto hooked = run_upload_hook(types::SdkBody::from_stream(std::make_unique<StalledStream>()), clock);
  ASSERT_TRUE(hooked->result);
  const auto* upload = hooked->cfg.load<UploadThroughput>();
  ASSERT_NE(upload, nullptr);
  auto& body = hooked->context.request_mut()->body;
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(body.poll_frame([] {}).is_pending());
    clock.advance(100ms);
  }
  std::lock_guard lock(upload->logs->mutex);
  const auto verdict = upload->logs->logs.report(types::SystemTime::from_chrono(clock.system_now()));
  EXPECT_TRUE(std::holds_alternative<ThroughputVerdict::MostlyPending>(verdict.value)) << debug_text(verdict);
}

TEST(ForgixStalledStreamDownload, AnOperationWhoseResponseStallsFailsAtAboutSixSeconds) {
  using orchestrator::testing::Reply;
  using Result = std::expected<std::string, runtime_api::SdkError<orchestrator::testing::StatusError>>;
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  orchestrator::testing::OperationSetup setup(clock);
  setup.http = std::make_shared<orchestrator::testing::ScriptedHttpClient>(
      clock, std::vector<Reply>{Reply::made([] {
        runtime_api::HttpResponse response;
        response.status = 200;
        response.body = types::SdkBody::from_stream(std::make_unique<StalledStream>());
        return response;
      })});
  setup.extra = [](types::Layer&, runtime_api::RuntimeComponentsBuilder& components) {
    components.with_interceptor(runtime_api::SharedInterceptor::make<StalledStreamProtectionInterceptor>());
  };
  const auto op = make_operation(setup);
  orchestrator::testing::Started<Result> run(io, op.invoke("/path"));
  auto elapsed = 0ms;
  while (!run.done() && elapsed < 7s) {
    run.advance(clock, 100ms);
    elapsed += 100ms;
  }
  ASSERT_TRUE(run.done());
  EXPECT_GE(elapsed, 5900ms);
  EXPECT_LE(elapsed, 6100ms);
  Result result = run.get();
  ASSERT_FALSE(result);
  bool found = false;
  for (const types::SdkError* cause = result.error().source(); cause; cause = cause->source()) {
    found = found || cause->display() == "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed";
  }
  EXPECT_TRUE(found) << types::debug_string(result.error());
}

// Through the SDK's own HTTP client to a loopback peer that accepts and never
// reads: once the socket buffers are full the body is no longer polled, and
// the upload check ends the call after the grace period, whether the body is
// produced as it goes or held in memory whole.
void upload_to_a_peer_that_never_reads(const std::function<types::SdkBody()>& make_body) {
  using Result = std::expected<std::string, runtime_api::SdkError<orchestrator::testing::StatusError>>;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  boost::asio::ip::tcp::socket never_reads(io);
  bool accepted = false;
  listener.async_accept(never_reads, [&](boost::system::error_code ec) { accepted = !ec; });
  kelvo::platform::async::ManualClock clock;
  const std::string peer = fmt::format("http://127.0.0.1:{}", listener.local_endpoint().port());
  orchestrator::testing::OperationSetup setup(clock);
  setup.extra = [&](types::Layer&, runtime_api::RuntimeComponentsBuilder& components) {
    http_client::ConnectorBuilder connectors;
    connectors.clock = &clock;
    connectors.time_source = async::SharedTimeSource::make<async::SystemTimeSource>(clock);
    connectors.sleep = async::SharedAsyncSleep::make<async::RuntimeSleep>(clock);
    components.with_http_client(runtime_api::SharedHttpClient::make<http_client::DefaultHttpClient>(4u, connectors))
        .with_endpoint_resolver(runtime_api::SharedEndpointResolver::make<orchestrator::testing::StaticEndpoint>(peer))
        .with_interceptor(runtime_api::SharedInterceptor::make<UploadOf>(make_body))
        .with_interceptor(runtime_api::SharedInterceptor::make<StalledStreamProtectionInterceptor>());
  };
  const auto op = make_operation(setup);
  orchestrator::testing::Started<Result> run(io, op.invoke(peer + "/upload"));
  // Time moves only once the connection is up and the client waits for a
  // peer that never reads: resolving and connecting take real time.
  auto elapsed = 0ms;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!run.done() && elapsed < 7s && std::chrono::steady_clock::now() < limit) {
    io.restart();
    if (!accepted) {
      io.run_one_for(10ms);
    } else if (io.poll() == 0) {
      run.advance(clock, 100ms);
      elapsed += 100ms;
    }
  }
  ASSERT_TRUE(run.done());
  EXPECT_GE(elapsed, 5900ms);
  EXPECT_LE(elapsed, 6100ms);
  Result result = run.get();
  ASSERT_FALSE(result);
  const runtime_api::ConnectorError* connector = nullptr;
  bool below_minimum = false;
  for (const types::SdkError* cause = result.error().source(); cause; cause = cause->source()) {
    if (!connector) connector = cause->downcast<runtime_api::ConnectorError>();
    below_minimum =
        below_minimum ||
        cause->display() == "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed";
  }
  ASSERT_NE(connector, nullptr) << types::debug_string(result.error());
  EXPECT_EQ(debug_text(connector->kind()), "Timeout");
  EXPECT_TRUE(below_minimum) << types::debug_string(result.error());
}

TEST(ForgixStalledStreamUpload, AnUploadToAPeerThatNeverReadsFailsAtAboutSixSeconds) {
  {
    SCOPED_TRACE("produced as it goes");
    upload_to_a_peer_that_never_reads([] { return types::SdkBody::from_stream(std::make_unique<EndlessStream>()); });
  }
  {
    // Far more than the socket buffers on both sides take.
    SCOPED_TRACE("held in memory");
    upload_to_a_peer_that_never_reads(
        [] { return types::SdkBody::from_bytes(Bytes::copy_from(std::string(32 << 20, 'm'))); });
  }
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::stalled_stream_protection
