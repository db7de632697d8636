/*
 * Checks that run_in_netns executes a coroutine inside a given network namespace on a thread of
 * its own and returns its result to the caller's executor. Failures to enter the namespace, the
 * operation's own errors and escaping exceptions all come back as errors. The tests also follow
 * what outlives the call: tasks the operation spawned, and a result whose caller was cancelled.
 * Several wait for the runner's thread to end first, because it finishes slightly after
 * delivering.
 */
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"
#include "shim/network/netns.hpp"

namespace kelvo::shim::network {
namespace {

namespace asio = boost::asio;
using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::testing::PodNetns;

const bool isolated = platform::testing::isolate_test_network();

std::string thread_name() {
  // Linux limits thread names to 16 bytes including the terminator, so the buffer holds any name
  // whole.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof(name));
  return name;
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the directory read and this open; the name then stays empty instead
    // of failing the walk.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// The runner's thread ends just after it delivered; waits for that.
void wait_for_runner_threads_to_end() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::ranges::count(thread_names(), std::string("netns-runtime")) > 0) {
    // Leaves only this helper, so the calling test carries on with the failure recorded.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a netns-runtime thread did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

struct Seen {
  ino_t netns;
  std::string thread;
};

TEST(NetnsRunner, RunsInThePodNamespaceOnItsOwnThreadAndLeavesEveryOtherThreadAtHome) {
  ASSERT_TRUE(isolated);
  PodNetns pod;
  const ino_t home = platform::testing::current_netns_inode();
  // Four extra threads give the later walk more to check than the test thread alone.
  asio::thread_pool workers(4);
  auto operation = []() -> Awaitable<Result<Seen>> {
    co_return Seen{platform::testing::current_netns_inode(), thread_name()};
  };
  auto seen = platform::testing::run_on(workers.get_executor(), run_in_netns(pod.path(), operation));
  ASSERT_TRUE(seen) << seen.error().to_string();
  EXPECT_EQ(seen->netns, pod.inode());
  EXPECT_EQ(seen->thread, "netns-runtime");

  // The runner's thread sits in the pod's namespace, so the walk below would report it if it were
  // still alive.
  wait_for_runner_threads_to_end();
  // Runs before the join, while the pool's threads still exist and can be inspected.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    EXPECT_EQ(platform::testing::thread_netns_inode(std::stoi(task.path().filename())), home) << task.path();
  }
  workers.join();
}

TEST(NetnsRunner, TheRunnersOwnFailuresNeverStartTheOperation) {
  PodNetns pod;
  const std::string not_a_namespace = pod.path() + "-plain";
  // An ordinary file opens without trouble but is not a namespace, so entering it fails with
  // EINVAL. The nonexistent path fails a step earlier, at the open, with ENOENT.
  std::ofstream(not_a_namespace) << "x";
  struct Case {
    std::string path;
    std::string error;
    int os_errno;
  };
  const Case cases[] = {
      {"/nonexistent/netns", "No such file or directory (os error 2)", ENOENT},
      {not_a_namespace, "EINVAL: Invalid argument", EINVAL},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Set only by the operation's body, so it shows whether the body ran at all.
    bool started = false;
    auto operation = [&started]() -> Awaitable<Result<int>> {
      started = true;
      co_return 1;
    };
    auto result = platform::testing::run(io, run_in_netns(c.path, operation));
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(result.error().os_errno(), c.os_errno);
    EXPECT_FALSE(started) << c.path;
  }
  std::filesystem::remove(not_a_namespace);
}

TEST(NetnsRunner, GivesTheOperationsOwnErrorUnchangedAndAnEscapingExceptionAsPanicked) {
  PodNetns pod;
  asio::io_context io;
  auto failing = []() -> Awaitable<Result<int>> { co_return std::unexpected(Error("bring up tap", Error::os(EBUSY))); };
  auto failed = platform::testing::run(io, run_in_netns(pod.path(), failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "bring up tap: Device or resource busy (os error 16)");

  auto throwing = []() -> Awaitable<Result<int>> {
    // The co_return that follows is never reached, but it makes the lambda a coroutine: the throw
    // then happens when the body runs, not when the lambda is called.
    throw std::runtime_error("fault");
    co_return 1;
  };
  auto panicked = platform::testing::run(io, run_in_netns(pod.path(), throwing));
  ASSERT_FALSE(panicked);
  // The caller gets a fixed text; the exception's own message "fault" is not part of it.
  EXPECT_EQ(panicked.error().to_string(), "netns thread panicked");
}

TEST(NetnsRunner, ATaskTheOperationSpawnedIsDroppedWithTheRuntime) {
  PodNetns pod;
  asio::io_context io;
  // Observes the counter without keeping it alive, so it expires once the last coroutine frame or
  // lambda holding it is destroyed.
  std::weak_ptr<std::atomic<int>> watch;
  auto operation = [&watch]() -> Awaitable<Result<int>> {
    auto executor = co_await asio::this_coro::executor;
    auto alive = std::make_shared<std::atomic<int>>(0);
    watch = alive;
    auto ticker = [executor, alive]() -> Awaitable<void> {
      asio::steady_timer timer(executor);
      // Never ends on its own, so the counter can be released only by destroying the suspended
      // frame.
      for (;;) {
        alive->fetch_add(1);
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    asio::co_spawn(executor, ticker, asio::detached);
    // From here the counter is held by the ticker's captures: the local copy goes with this frame,
    // the spawned one stays until the runtime drops it.
    alive.reset();
    // Gives the ticker a few milliseconds to start, so that it is running when the operation
    // returns.
    asio::steady_timer timer(executor);
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 0;
  };
  auto result = platform::testing::run(io, run_in_netns(pod.path(), operation));
  ASSERT_TRUE(result);
  // The ticker's frame held the last reference: gone means it can never run again.
  wait_for_runner_threads_to_end();
  EXPECT_TRUE(watch.expired());
}

TEST(NetnsRunner, TwoRunnersAtOnceEachSeeTheirOwnNamespace) {
  PodNetns first;
  PodNetns second;
  asio::thread_pool workers(2);
  std::barrier both_inside(2);
  auto inside = [&both_inside]() -> Awaitable<Result<ino_t>> {
    // Blocks the whole thread until both operations have arrived. This works only if each runner
    // has its own thread, and it ensures both namespaces are in use at the same moment.
    both_inside.arrive_and_wait();
    co_return platform::testing::current_netns_inode();
  };
  auto a = asio::co_spawn(workers, run_in_netns(first.path(), inside), asio::use_future);
  auto b = asio::co_spawn(workers, run_in_netns(second.path(), inside), asio::use_future);
  // A bounded wait turns a hang at the barrier into a test failure.
  ASSERT_EQ(a.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(a.get().value(), first.inode());
  EXPECT_EQ(b.get().value(), second.inode());
  workers.join();
}

TEST(NetnsRunner, AResultWhoseCallerStoppedWaitingGoesToTheUndeliveredActionInTheNamespace) {
  PodNetns pod;
  asio::io_context io;
  std::promise<void> release;
  // A shared future can be copied, which keeps the operation's lambda copyable; a plain future
  // would make it move-only.
  auto released = release.get_future().share();
  auto operation = [released]() -> Awaitable<Result<std::string>> {
    // Blocks the runner's thread, not io, so no result exists until the test has cancelled the
    // caller.
    released.wait();
    co_return "tap-0123abcd";
  };
  std::promise<std::pair<std::string, ino_t>> handed;
  auto undelivered = [&handed](Result<std::string> result) -> Awaitable<void> {
    handed.set_value({result.value(), platform::testing::current_netns_inode()});
    co_return;
  };
  platform::async::CancellationToken token;
  bool caller_ended_with_a_value = false;
  auto caller = [&]() -> Awaitable<void> {
    co_await run_in_netns(pod.path(), operation, undelivered);
    caller_ended_with_a_value = true;
  };
  auto task = platform::async::spawn(io.get_executor(), token, "caller", caller);
  // Lets the caller start and reach its wait on the runner before it is cancelled.
  platform::testing::drain(io);
  token.cancel();
  platform::testing::run(io, task.join());
  // Comes after the caller has ended, so the value has nobody waiting and must go to undelivered.
  release.set_value();

  auto got = handed.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [value, netns] = got.get();
  EXPECT_EQ(value, "tap-0123abcd");
  EXPECT_EQ(netns, pod.inode());
  EXPECT_FALSE(caller_ended_with_a_value);
  // The undelivered action refers to handed by reference on the runner's thread, so that thread
  // has to be gone before the test's locals are.
  wait_for_runner_threads_to_end();
}

}  // namespace
}  // namespace kelvo::shim::network
