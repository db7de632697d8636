#include "cri-proxy/storage_stats.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::storage_stats {

namespace asio = boost::asio;
using platform::Awaitable;

namespace {

constexpr std::string_view kStorageStatsLogTarget = "kelvo_sandbox_cri_proxy::storage_stats";
constexpr std::size_t kShortId = 12;

std::string_view short_id(std::string_view sandbox_id) { return sandbox_id.substr(0, kShortId); }

struct WorkItem {
  std::string sandbox_id;
  std::string shim_address;
  std::vector<std::string> container_ids;
};

// The work of one pass, shared by its exchanges.
struct Pass {
  explicit Pass(Environment e) : environment(e) {}

  Environment environment;
  std::vector<WorkItem> items;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<SandboxReport> reports;  // in the order the exchanges finished
};

Awaitable<platform::Result<SandboxReport>> ask(const WorkItem& item, Environment environment) {
  auto client = co_await connect_shim(item.shim_address, *environment.clock, *environment.connector);
  if (!client) co_return std::unexpected(std::move(client.error()));
  qiz::sandboxruntime::GetStorageStatsRequest request;
  for (const auto& id : item.container_ids) request.add_container_ids(id);
  const protocol::Context context(environment.call_timeout.count());
  auto reply = co_await client->get_storage_stats(context, request);
  if (!reply) co_return std::unexpected(platform::Error(reply.error().to_string()).with_context("GetStorageStats"));
  SandboxReport report{item.sandbox_id, item.container_ids, {}};
  for (const auto& entry : reply->stats()) {
    report.entries.emplace_back(entry.container_id(), StorageFigures{entry.used_bytes(), entry.inodes_used()});
  }
  co_return report;
}

// Takes items until none is left; each one's exchange is bounded by kExchangeTimeout.
Awaitable<void> exchange_loop(std::shared_ptr<Pass> pass) {
  for (;;) {
    const std::size_t index = pass->next++;
    if (index >= pass->items.size()) co_return;
    const WorkItem& item = pass->items[index];
    auto outcome = co_await platform::async::with_timeout(*pass->environment.clock, kExchangeTimeout,
                                                          ask(item, pass->environment));
    // The dropped client closes its socket on its own strand: let that run
    // before this slot opens the next connection.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    std::string failure;
    if (!outcome) {
      failure = "timed out after " + platform::duration_text(kExchangeTimeout);
    } else if (!*outcome) {
      failure = outcome->error().to_string();
    }
    if (!failure.empty()) {
      platform::log::warn(kStorageStatsLogTarget, "storage_stats: sandbox={} err={}", short_id(item.sandbox_id),
                          failure);
      continue;
    }
    const std::lock_guard lock(pass->mutex);
    pass->reports.push_back(std::move(**outcome));
  }
}

}  // namespace

void process_sandbox_stats(StorageStatsCache& cache, const std::unordered_set<std::string>& pass_ids,
                           const std::vector<SandboxReport>& reports) {
  for (const auto& sandbox_id : cache.merge(pass_ids, reports)) {
    platform::log::warn(kStorageStatsLogTarget,
                        "storage_stats: sandbox={} returned unexpected container_id; dropping entry",
                        short_id(sandbox_id));
  }
}

Awaitable<void> collect(Inputs inputs, Environment environment) {
  // Before the snapshot, so that no eviction from here on is undone by this pass.
  inputs.cache.begin_pass();
  std::unordered_set<std::string> pass_ids;
  std::map<std::string, std::vector<std::string>> by_sandbox;
  for (auto& [container_id, sandbox_id] : inputs.records.entries()) {
    pass_ids.insert(container_id);
    by_sandbox[sandbox_id].push_back(std::move(container_id));
  }

  auto pass = std::make_shared<Pass>(environment);
  for (auto& [sandbox_id, container_ids] : by_sandbox) {
    auto address = co_await inputs.sandboxes.shim_address(sandbox_id);
    if (!address) continue;
    pass->items.push_back(WorkItem{sandbox_id, std::move(*address), std::move(container_ids)});
  }

  // The exchanges run apart from this coroutine's cancellation: a pass is never cut short.
  const auto executor = co_await asio::this_coro::executor;
  const platform::async::CancellationToken pass_token;
  std::vector<platform::async::TaskHandle> workers;
  for (std::size_t i = 0; i < std::min(kConcurrentExchanges, pass->items.size()); ++i) {
    workers.push_back(platform::async::spawn(executor, pass_token, "storage stats exchange",
                                             [pass]() -> Awaitable<void> { co_await exchange_loop(pass); }));
  }
  for (auto& worker : workers) co_await worker.join();
  process_sandbox_stats(inputs.cache, pass_ids, pass->reports);
}

Awaitable<void> run(Inputs inputs, platform::async::CancellationToken token, Environment environment) {
  // The token alone ends the task, and only between passes.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto& clock = *environment.clock;
  platform::async::TimePoint due = clock.now();
  while (!token.is_cancelled()) {
    const bool ticked = co_await platform::async::until_cancelled(token, clock.sleep_until(due));
    if (!ticked) co_return;
    const auto taken = clock.now();
    due = (taken - due > kLateTick ? taken : due) + kPeriod;
    co_await collect(inputs, environment);
  }
}

}  // namespace kelvo::cri_proxy::storage_stats
