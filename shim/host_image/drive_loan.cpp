/*
 * Hands out what a running sandbox offers, its agent client and drive pool, and lends single
 * drives from such a pool. A loan holds its drive in drive_ until give_back, keep or the
 * destructor takes it out; an empty drive_ means nothing is left to return. Both give_back and the
 * destructor go through return_drive, which checks the drive in from a separate task.
 */
#include "platform/error/error.hpp"
#include "shim/host_image/drive_loan.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shim/host_image/log_target.hpp"
#include "shim/sandbox/state_texts.hpp"

namespace kelvo::shim::host_image {

namespace {

// Every state other than Stopped gets the "not running" text; callers have already ruled out
// Running.
platform::Error not_running(const sandbox::SandboxState& state) {
  return platform::Error(std::string(std::holds_alternative<sandbox::Stopped>(state) ? sandbox::kSandboxStopped
                                                                                     : sandbox::kSandboxNotRunning));
}

}  // namespace

platform::Awaitable<platform::Result<protocol::AgentClient>> running_agent_client(const LoadContext& load) {
  auto state = co_await load.state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::unexpected(not_running(*state));
  // Returned by value, so the caller talks to the agent without holding the state lock.
  co_return running->agent;
}

platform::Awaitable<platform::Result<std::shared_ptr<vm::drives::DrivePool>>> running_drive_pool(
    const LoadContext& load) {
  auto state = co_await load.state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::unexpected(not_running(*state));
  if (!running->drive_pool) co_return std::unexpected(platform::Error("sandbox has no drive pool"));
  co_return running->drive_pool;
}

platform::Awaitable<platform::Result<DriveLoan>> DriveLoan::checkout(std::shared_ptr<vm::drives::DrivePool> pool,
                                                                     std::filesystem::path host_path) {
  auto drive = co_await pool->checkout(std::move(host_path));
  if (!drive) co_return std::unexpected(platform::Error(drive.error().to_string()).with_context("checkout drive"));
  // Stored in the loan because a destructor cannot co_await to ask for it.
  const auto executor = co_await platform::async::asio::this_coro::executor;
  co_return DriveLoan(executor, std::move(pool), std::move(*drive));
}

DriveLoan::~DriveLoan() {
  if (drive_) return_drive();
}

platform::async::TaskHandle DriveLoan::return_drive() {
  // The exchange empties drive_ at once, so the destructor cannot return the same drive again;
  // drive_ must be set on entry. The pool pointer is copied to keep the pool alive for a task that
  // may outlast the loan.
  auto checkin = [pool = pool_, drive = *std::exchange(drive_, {})]() mutable -> platform::Awaitable<void> {
    auto returned = co_await pool->checkin(std::move(drive));
    if (!returned) {
      platform::log::error(kImageLoadLogTarget, "checkin drive failed (slot leaked): {}",
                           returned.error().to_string());
    }
  };
  // A fresh token, tied to no caller, keeps a cancelled request from cancelling the check-in.
  return platform::async::spawn(executor_, platform::async::CancellationToken(), "checkin drive", std::move(checkin));
}

platform::Awaitable<void> DriveLoan::give_back() {
  if (!drive_) co_return;
  co_await return_drive().join();
}

// Leaves drive_ empty, so the destructor does nothing. Calling it on a loan already emptied would
// dereference an empty optional.
vm::drives::PoolDrive DriveLoan::keep() && { return *std::exchange(drive_, {}); }

}  // namespace kelvo::shim::host_image
