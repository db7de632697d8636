#include "shim/service/volume/yrs_volume_seams.hpp"

#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::shim::service::volume {

namespace {

constexpr std::string_view kYrsCertsLogTarget = "kelvo_sandbox_shim::yrs_certs";

}  // namespace

platform::Awaitable<platform::Result<void>> YrsVolumeSeams::start_cert_proxy(
    protocol::AgentClient agent, const platform::async::CancellationToken& guest_dead,
    platform::async::BlockingPool& pool, platform::async::Clock& clock) {
  auto serving = co_await cert_proxy_serving_.lock();
  if (*serving && (*serving)->load()) co_return platform::Result<void>{};
  auto loop = cert_signing_proxy->signing_loop(pool, clock);
  if (!loop) co_return std::unexpected(std::move(loop.error()));
  auto stream = co_await agent.stream_yrs_certs(protocol::Context());
  if (!stream) {
    co_return std::unexpected(platform::Error(stream.error().to_string()).with_context("open stream_yrs_certs"));
  }
  platform::log::info(kYrsCertsLogTarget, "yrs_certs: stream opened");
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto serve = [loop = std::move(*loop), stream = std::move(*stream), agent, guest_dead, alive,
                ids = std::shared_ptr<const YrsCertFsIds>(cert_fs_ids)]() mutable -> platform::Awaitable<void> {
    const auto end = co_await loop->serve_sign_requests(std::move(stream), std::move(agent), std::move(ids), guest_dead);
    // Guest death ends the proxy for good; a failed stream leaves it to the next Create.
    if (end == yrs_certs::ProxyEnd::kStreamFailed) alive->store(false);
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  platform::async::spawn(executor, guest_dead, "yrs_certs", std::move(serve));
  *serving = std::move(alive);
  co_return platform::Result<void>{};
}

}  // namespace kelvo::shim::service::volume
