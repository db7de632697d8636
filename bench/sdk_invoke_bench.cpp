// Latency of one SDK operation (a GET through Operation::invoke: no auth, a
// static endpoint, the default plugins, no identity cache, no retries)
// against nginx on loopback, beside the same GET with the HTTP benches' raw
// Beast client to the same server in the same run. The goal is a ratio of at
// most 1.3: the orchestrator's own cost stays under a third of a loopback
// round trip. "allocs/call" counts every allocation per call, coroutine
// frames too; "frames/call" the aligned ones among them.
// That cost is also timed alone: the same operation with an HTTP client
// that answers at once, making no system call, as a share of the raw
// client's round trip (under a third). The ratio above also carries the
// HTTP client's system calls, whose cost varies from machine to machine.

#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/allocation_counters.hpp"
#include "bench/off_own_cpus.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/raw_beast_client.hpp"
#include "bench/run_to_end.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/http_connector.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_strategy.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/no_cache.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation.hpp"

namespace {

namespace asio = boost::asio;
namespace runtime_api = qiz::forgix::runtime_api;
namespace orchestrator = qiz::forgix::runtime::client::orchestrator;

constexpr std::string_view kPath = "/conn";

std::unique_ptr<kelvo::platform::http::testing::PeerProcess> nginx;

struct NoParams {
  friend std::string debug_text(const NoParams&) { return "NoParams"; }
};

class GetSerializer final : public runtime_api::SerializeRequest {
 public:
  std::string debug() const override { return "GetSerializer"; }
  std::expected<runtime_api::HttpRequest, qiz::forgix::types::BoxError> serialize_input(
      runtime_api::Input input, qiz::forgix::types::ConfigBag&) const override {
    auto uri = runtime_api::Uri::parse(*input.downcast<std::string>());
    return runtime_api::HttpRequest{.method = "GET", .uri = std::move(*uri), .headers = {}};
  }
};

class BodyDeserializer final : public runtime_api::DeserializeResponse {
 public:
  std::string debug() const override { return "BodyDeserializer"; }
  runtime_api::DeserializeResult deserialize_nonstreaming(const runtime_api::HttpResponse& response,
                                                          const kelvo::platform::log::Span&) const override {
    return runtime_api::Output::erase(std::string(response.body.bytes()->view()));
  }
};

struct Failure {
  std::string to_string() const { return "failure"; }
  friend std::string debug_text(const Failure&) { return "Failure"; }
};

class NoRetry final : public runtime_api::RetryStrategy {
 public:
  std::string debug() const override { return "NoRetry"; }
  runtime_api::ShouldAttemptResult should_attempt_initial_request(const runtime_api::RuntimeComponents&,
                                                                  const qiz::forgix::types::ConfigBag&) const override {
    return runtime_api::ShouldAttempt{runtime_api::ShouldAttempt::Yes{}};
  }
  runtime_api::ShouldAttemptResult should_attempt_retry(const runtime_api::InterceptorContext&,
                                                        const runtime_api::RuntimeComponents&,
                                                        const qiz::forgix::types::ConfigBag&) const override {
    return runtime_api::ShouldAttempt{runtime_api::ShouldAttempt::No{}};
  }
};

class StaticEndpoint final : public runtime_api::EndpointResolver {
 public:
  explicit StaticEndpoint(std::string url) : url_(std::move(url)) {}
  std::string debug() const override { return "StaticEndpoint"; }
  runtime_api::NowOrLater<runtime_api::EndpointResult> resolve_endpoint(
      const runtime_api::EndpointResolverParams&, const kelvo::platform::log::Span&) const override {
    qiz::forgix::types::Endpoint endpoint;
    endpoint.url = url_;
    return runtime_api::NowOrLater<runtime_api::EndpointResult>::ready(std::move(endpoint));
  }

 private:
  std::string url_;
};

// Answers every request at once with a 200 and /conn's kind of body, sending
// nothing: what an operation then takes is the orchestrator's own time.
class AnsweringClient final : public runtime_api::HttpClient,
                              public runtime_api::HttpConnector,
                              public std::enable_shared_from_this<AnsweringClient> {
 public:
  std::string debug() const override { return "AnsweringClient"; }
  runtime_api::SharedHttpConnector http_connector(const runtime_api::HttpConnectorSettings&,
                                                  const runtime_api::RuntimeComponents&,
                                                  const kelvo::platform::log::Span&) const override {
    return runtime_api::SharedHttpConnector(shared_from_this());
  }
  kelvo::platform::Awaitable<std::expected<runtime_api::HttpResponse, runtime_api::ConnectorError>> call(
      runtime_api::HttpRequest) const override {
    co_return runtime_api::HttpResponse{
        .status = 200,
        .headers = {},
        .body = qiz::forgix::types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::from_static("1 1"))};
  }
};

using GetOperation = orchestrator::Operation<std::string, std::string, Failure>;

// The operation against `port`, through `http_client` if given, else the
// default HTTP client.
GetOperation make_operation(std::uint16_t port, std::optional<runtime_api::SharedHttpClient> http_client = {}) {
  qiz::forgix::types::Layer config("bench");
  config.store_put(runtime_api::EndpointResolverParams::erase(NoParams{}));
  runtime_api::RuntimeComponentsBuilder components("bench");
  components.with_retry_strategy(runtime_api::SharedRetryStrategy::make<NoRetry>())
      .with_endpoint_resolver(
          runtime_api::SharedEndpointResolver::make<StaticEndpoint>(fmt::format("http://127.0.0.1:{}", port)))
      .with_identity_cache(runtime_api::SharedIdentityCache::make<qiz::forgix::runtime::client::identity::NoCache>());
  if (http_client) components.with_http_client(std::move(*http_client));
  auto plugin = std::make_shared<runtime_api::StaticRuntimePlugin>();
  plugin->with_config(std::move(config).freeze()).with_runtime_components(std::move(components));
  orchestrator::OperationBuilder builder;
  builder.service_name("bench")
      .operation_name("get")
      .no_auth()
      .runtime_plugin(runtime_api::SharedRuntimePlugin(std::move(plugin)))
      .serializer(runtime_api::SharedRequestSerializer::make<GetSerializer>())
      .deserializer(runtime_api::SharedResponseDeserializer::make<BodyDeserializer>());
  return std::move(builder).build<std::string, std::string, Failure>();
}

void invoke_bench(benchmark::State& state, const GetOperation& op) {
  asio::io_context io;
  const auto invoke_once = [&] { return kelvo::bench::run_to_end(io, [&] { return op.invoke(std::string(kPath)); }); };
  if (!invoke_once()) {
    state.SkipWithError("the GET failed");
    return;
  }
  const kelvo::bench::AllocationCounters allocations;
  const bool all_ok = kelvo::bench::run_each_iteration(io, state, [&] { return op.invoke(std::string(kPath)); });
  allocations.report(state, "call");
  if (!all_ok) state.SkipWithError("the GET failed");
}

void BM_SdkInvoke(benchmark::State& state) { invoke_bench(state, make_operation(nginx->port(0))); }
BENCHMARK(BM_SdkInvoke)->UseRealTime();

void BM_SdkInvokeAlone(benchmark::State& state) {
  invoke_bench(state, make_operation(nginx->port(0), runtime_api::SharedHttpClient::make<AnsweringClient>()));
}
BENCHMARK(BM_SdkInvokeAlone)->UseRealTime();

// The baseline: the same GET with the HTTP benches' raw Beast client, on
// one io_context running throughout as the SDK's calls run. /conn's body is
// never empty, so a size read counts as a success.
void BM_RawBeast(benchmark::State& state) {
  asio::io_context io;
  kelvo::bench::RawBeastClient client(io, nginx->port(0));
  const kelvo::bench::AllocationCounters allocations;
  const bool all_ok = kelvo::bench::run_each_iteration(io, state, [&] { return client.get(kPath); });
  allocations.report(state, "call");
  if (!all_ok) state.SkipWithError("the GET failed");
}
BENCHMARK(BM_RawBeast)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto started = [] {
    const kelvo::bench::OffOwnCpus apart("nginx");
    return kelvo::platform::http::testing::start_nginx();
  }();
  if (!started) {
    fmt::print(stderr, "nginx: {}\n", started.error().to_string());
    return 1;
  }
  nginx = std::move(*started);
  kelvo::bench::RatioReporter reporter(kelvo::bench::RatioReporter::real_nanoseconds);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Goals: at most 1.3, and under a third.
  bool ok = reporter.print_ratio("sdk_invoke/raw_beast", "BM_SdkInvoke", "BM_RawBeast");
  ok = reporter.print_ratio("orchestrator alone/raw_beast round trip (goal < 0.33)", "BM_SdkInvokeAlone",
                            "BM_RawBeast") &&
       ok;
  nginx.reset();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
