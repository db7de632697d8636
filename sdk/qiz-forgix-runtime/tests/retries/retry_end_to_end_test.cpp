/*
 * Runs whole operations through the orchestrator against a loopback HTTP server that answers with
 * scripted statuses. The server has its own thread and io_context; the client side runs on the
 * test thread, which pumps its io_context while waiting for a condition. Backoff sleeps on a
 * manual clock, so a test starts the operation, waits until it sleeps, advances the clock by the
 * expected delay and repeats. Token buckets and limiters are then inspected through the partition
 * maps or through handles the test kept.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <boost/beast/http/status.hpp>

#include "fakes/scripted_http/request_loop.hpp"
#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/long_polling_backoff.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/http_status_code_classifier.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/rate_limiter_map.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/token_bucket_map.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"

// Operations through the orchestrator with the default plugins, sending to
// an HTTP stand-in on loopback, their backoff slept on a manual clock.
namespace qiz::forgix::runtime::client::retries {
namespace {

namespace asio = boost::asio;
namespace scripted = kelvo::fakes::scripted_http;
using orchestrator::testing::OperationSetup;
using orchestrator::testing::TestOperation;

// Answers each request with the next scripted status (the last repeats).
class LoopbackServer {
 public:
  // Needs at least one status, since size() - 1 would wrap on an empty list. The handler captures
  // this, so the object has to stay where it was built.
  explicit LoopbackServer(std::vector<unsigned> statuses) : statuses_(std::move(statuses)) {
    auto acceptor = scripted::listen_on_loopback(io_).value();
    url_ = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto handler = std::make_shared<scripted::Handler>();
    handler->fault = [](const scripted::Request&) { return std::optional<scripted::Fault>(); };
    handler->answer = [this](const scripted::Request& request,
                             const std::optional<scripted::Fault>&) -> kelvo::platform::Awaitable<scripted::Response> {
      // Counted when the request arrives, before the answer is sent. The counter is atomic because
      // the test thread reads it while the server thread runs.
      const std::size_t index = std::min<std::size_t>(seen_++, statuses_.size() - 1);
      scripted::Response response{static_cast<boost::beast::http::status>(statuses_[index]), request.version()};
      response.body() = "ok";
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_return response;
    };
    handler->record = [](const scripted::Request&, std::int64_t, std::optional<unsigned>) {};
    scripted::start_serving(std::move(acceptor), std::move(handler));
    // Started last, once serving is set up: run() returns at once on a context that has no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    // stop() makes run() return so that join() can finish; destroying a thread that is still
    // joinable would terminate the process. Both come before the members the handler uses are
    // destroyed.
    io_.stop();
    thread_.join();
  }

  const std::string& url() const { return url_; }
  std::size_t seen() const { return seen_; }

 private:
  asio::io_context io_;
  std::vector<unsigned> statuses_;
  std::atomic<std::size_t> seen_{0};
  std::string url_;
  std::thread thread_;
};

using Result = std::expected<std::string, runtime_api::SdkError<orchestrator::testing::StatusError>>;

// Drives one operation on a manual clock: waits for each retry delay to be
// pending and then moves the clock across it.
class EndToEnd {
 public:
  EndToEnd(std::vector<unsigned> statuses, runtime_api::RetryConfig config,
           std::function<void(types::Layer&)> extra_config = {})
      : server_(std::move(statuses)), setup_(clock_) {
    setup_.extra = [this, config, extra_config](types::Layer& layer, runtime_api::RuntimeComponentsBuilder& components) {
      layer.store_put(config);
      // Runs after the retry config is stored, so a test's callback can add to the layer or
      // replace that config.
      if (extra_config) extra_config(layer);
      components.with_retry_strategy(runtime_api::SharedRetryStrategy::make<strategy::StandardRetryStrategy>())
          .with_retry_classifier(runtime_api::SharedRetryClassifier::make<HttpStatusCodeClassifier>())
          .with_http_client(runtime_api::SharedHttpClient::make<http_client::DefaultHttpClient>(4u))
          .with_endpoint_resolver(
              runtime_api::SharedEndpointResolver::make<orchestrator::testing::StaticEndpoint>(server_.url()));
    };
    operation_.emplace(orchestrator::testing::make_operation(setup_));
  }

  // Runs until `attempts` requests arrived and the operation sleeps (or ended).
  void run_until(std::size_t attempts) {
    // A request count alone is not enough, because the server counts before the client has its
    // answer. Advancing before the retry sleep is registered would leave that sleep waiting past
    // the step. The equality also makes one request too many fail by timeout.
    until([&] { return server_.seen() == attempts && (clock_.sleepers() > 0 || done()); });
  }
  // Call this once and before run_until(), done() or finish(): until then future_ has no shared
  // state to wait on.
  void start() {
    future_ = asio::co_spawn(io_, kelvo::platform::testing::detail::optional_result(operation_->invoke("/path")),
                             asio::use_future);
  }
  void advance(std::chrono::nanoseconds step) { clock_.advance(step); }
  bool done() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  Result finish() {
    until([&] { return done(); });
    // get() empties the future, so finish() can be called only once.
    return std::move(*future_.get());
  }
  std::size_t seen() const { return server_.seen(); }

 private:
  template <class Condition>
  void until(Condition condition) {
    // The limit is real time, apart from the manual clock, so an operation that stalls throws
    // instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the operation made no progress");
      // Waits in short slices because the condition can also change on the server's thread, which
      // does not wake this io_context.
      io_.run_one_for(std::chrono::milliseconds(10));
    }
  }

  // Members are destroyed in reverse order: the operation goes before the setup, clock and
  // io_context it was built on, and the server goes last.
  LoopbackServer server_;
  asio::io_context io_;
  kelvo::platform::async::ManualClock clock_;
  OperationSetup setup_;
  std::optional<TestOperation> operation_;
  std::future<std::optional<Result>> future_;
};

runtime_api::RetryConfig static_backoff(std::uint32_t max_attempts) {
  runtime_api::RetryConfig config;
  config.max_attempts = max_attempts;
  // Takes the random factor out of the backoff, so the delays are exactly 1 s and then 2 s and the
  // tests can advance by those amounts.
  config.use_static_exponential_base = true;
  return config;
}

std::function<void(types::Layer&)> partition(RetryPartition partition) {
  return [partition](types::Layer& layer) { layer.store_put(partition); };
}

TEST(ForgixStandardRetry, RetriesThroughTheOrchestratorAfterTheComputedDelays) {
  const RetryPartition shared("end-to-end-shared");
  kelvo::platform::testing::LogCapture logs("qiz_forgix_runtime::client::orchestrator=debug");
  EndToEnd first({503, 503, 200}, static_backoff(3), partition(shared));
  first.start();
  first.run_until(1);
  // Steps by exactly the expected delay. A longer backoff would keep the second request from
  // arriving, and run_until(2) would time out.
  first.advance(std::chrono::seconds(1));
  first.run_until(2);
  first.advance(std::chrono::seconds(2));
  const Result result = first.finish();
  ASSERT_TRUE(result) << debug_text(result.error());
  EXPECT_EQ(*result, "ok");
  EXPECT_EQ(first.seen(), 3u);
  EXPECT_TRUE(logs.contains("delaying for 1s"));
  EXPECT_TRUE(logs.contains("delaying for 2s"));
  // The first retry's permit (a transient error costs 10) was forgotten; the
  // second came back with the success.
  EXPECT_EQ(find_token_bucket(shared)->semaphore()->available_permits(), 490u);

  // Another client of the same partition pays from the same bucket: it ends
  // out of attempts with its retry's permit still held.
  EndToEnd second({503}, static_backoff(2), partition(shared));
  second.start();
  second.run_until(1);
  second.advance(std::chrono::seconds(1));
  EXPECT_FALSE(second.finish());
  EXPECT_EQ(second.seen(), 2u);
  // 500 - 10 for the first client's forgotten permit, - 10 for the one held here. The second
  // client is still alive at this point, which keeps its permit out.
  EXPECT_EQ(find_token_bucket(shared)->semaphore()->available_permits(), 480u);
}

TEST(ForgixStandardRetry, ACustomPartitionKeepsOutOfTheProcessWideMaps) {
  const TokenBucket bucket;
  const ClientRateLimiter limiter(0.0);
  // The partition gets copies, yet the checks below read the originals: copies of a bucket or
  // limiter share one state.
  const RetryPartition custom = RetryPartition::custom("end-to-end-custom", bucket, limiter);
  runtime_api::RetryConfig config = static_backoff(3);
  config.mode = runtime_api::RetryMode::Adaptive;
  EndToEnd run({503, 200}, config, partition(custom));
  run.start();
  run.run_until(1);
  run.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run.finish());
  // The partition's own limiter saw the update after the second attempt, a
  // second after the manual clock's start.
  ASSERT_TRUE(limiter.state().last_timestamp);
  EXPECT_EQ(*limiter.state().last_timestamp, 20000.0 * 86400 + 1);
  // The retry took 10 permits and the success gave them back, so the bucket is full again.
  EXPECT_EQ(bucket.semaphore()->available_permits(), 500u);
  EXPECT_FALSE(find_token_bucket(custom));
  EXPECT_FALSE(find_rate_limiter(custom));
}

TEST(ForgixStandardRetry, ALongPollingOperationSleepsItsBackoffBeforeReturning) {
  TokenBucketSettings empty;
  // No retry can ever be paid for, so the operation ends after one request although three attempts
  // are allowed.
  empty.capacity = 0;
  const TokenBucket bucket = TokenBucket::from_settings(empty).value();
  runtime_api::RetryConfig config = static_backoff(3);
  // The 3 s base at attempt 1 gives a 3 s backoff, the step the clock is advanced by below.
  config.retry_spec = runtime_api::RetrySpec{runtime_api::RetrySpecVersion::V2_0, types::Duration::from_secs(3), true};
  EndToEnd run({503}, config, [&](types::Layer& layer) {
    layer.store_put(RetryPartition::custom("end-to-end-long-polling", bucket, ClientRateLimiter(0.0)));
    layer.store_put(runtime_api::LongPollingBackoff());
  });
  run.start();
  run.run_until(1);
  // The single request was answered and refused a retry, yet the operation is still asleep; the
  // error comes back only once the backoff has passed.
  EXPECT_FALSE(run.done());
  run.advance(std::chrono::seconds(3));
  EXPECT_FALSE(run.finish());
  EXPECT_EQ(run.seen(), 1u);
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::retries
