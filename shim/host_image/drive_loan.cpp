#include "shim/host_image/drive_loan.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shim/sandbox/state_texts.hpp"

namespace kelvo::shim::host_image {

namespace {

constexpr std::string_view kDriveLoanLogTarget = "kelvo_sandbox_shim::service";

std::string not_running_text(const sandbox::SandboxState& state) {
  return std::string(std::holds_alternative<sandbox::Stopped>(state) ? sandbox::kSandboxStopped
                                                                     : sandbox::kSandboxNotRunning);
}

}  // namespace

platform::Awaitable<std::expected<protocol::AgentClient, std::string>> running_agent_client(
    const LoadContext& load) {
  auto state = co_await load.state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::unexpected(not_running_text(*state));
  co_return running->agent;
}

platform::Awaitable<std::expected<std::shared_ptr<vm::DrivePool>, std::string>> running_drive_pool(
    const LoadContext& load) {
  auto state = co_await load.state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::unexpected(not_running_text(*state));
  if (!running->drive_pool) co_return std::unexpected(std::string("sandbox has no drive pool"));
  co_return running->drive_pool;
}

platform::Awaitable<std::expected<DriveLoan, std::string>> DriveLoan::checkout(std::shared_ptr<vm::DrivePool> pool,
                                                                               std::filesystem::path host_path) {
  auto drive = co_await pool->checkout(std::move(host_path));
  if (!drive) co_return std::unexpected(fmt::format("checkout drive: {}", drive.error().to_string()));
  const auto executor = co_await platform::async::asio::this_coro::executor;
  co_return DriveLoan(executor, std::move(pool), std::move(*drive));
}

DriveLoan::~DriveLoan() {
  if (drive_) return_drive();
}

platform::async::TaskHandle DriveLoan::return_drive() {
  auto checkin = [pool = pool_, drive = *std::exchange(drive_, {})]() mutable -> platform::Awaitable<void> {
    auto returned = co_await pool->checkin(std::move(drive));
    if (!returned) {
      platform::log::error(kDriveLoanLogTarget, "checkin drive failed (slot leaked): {}", returned.error().to_string());
    }
  };
  return platform::async::spawn(executor_, platform::async::CancellationToken(), "checkin drive", std::move(checkin));
}

platform::Awaitable<void> DriveLoan::give_back() {
  if (!drive_) co_return;
  co_await return_drive().join();
}

vm::PoolDrive DriveLoan::keep() && { return *std::exchange(drive_, {}); }

}  // namespace kelvo::shim::host_image
