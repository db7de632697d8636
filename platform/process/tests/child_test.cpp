/*
 * Runs real programs through spawn, Child and output() and checks what reaches the child, what
 * comes back and how it is reaped. Each test has its own io_context, which carries the pipes and
 * the waits and makes progress only while the test runs it. Children that sleep for 600 seconds
 * end in time only if they are killed. Where reaping itself is checked, waitpid must fail with
 * ECHILD, which shows that the pid is no longer a child of this process.
 */
#include "platform/process/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::process {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Process, ShellChildYieldsItsOutputAndExitStatus) {
  asio::io_context io;
  auto result =
      testing::run(io, output(Command({"sh", "-c", "echo x; echo y >&2; exit 3"}), testing::kCommandOutputMaxBytes));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->out, "x\n");
  EXPECT_EQ(result->err, "y\n");
  EXPECT_EQ(result->status, ExitStatus::exited(3));
  EXPECT_EQ(result->status.to_string(), "exit status: 3");
}

TEST(Process, ChildKilledThroughItsPidfdReportsTheSignal) {
  asio::io_context io;
  auto child = spawn(io.get_executor(), Command({"sleep", "600"}));
  ASSERT_TRUE(child) << child.error().to_string();
  ASSERT_GE(child->pidfd(), 0);
  ASSERT_TRUE(child->kill(SIGKILL));
  auto status = testing::run(io, child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  // Signalling an ended child is not an error, and its status stays.
  EXPECT_TRUE(child->kill(SIGTERM));
  // Answered from the status that wait() stored: the child is already reaped, so asking the kernel
  // again would fail.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value(), *status);
}

TEST(Process, ArgumentsReachTheProgramUnchangedByAnyShell) {
  asio::io_context io;
  // A shell would split this at the spaces and the semicolon and expand $HOME, and it would treat
  // the lone * as a file pattern. printf repeats its format for each argument, so a bar follows
  // each one.
  const std::string tricky = "a b; echo injected $HOME 'q\"";
  auto result = testing::run(io, output(Command({"printf", "%s|", tricky, "*"}), testing::kCommandOutputMaxBytes));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->out, tricky + "|*|");
}

TEST(Process, OnlyTheStandardStreamsReachTheChild) {
  asio::io_context io;
  // A descriptor without close-on-exec, as Asio's accepted sockets are.
  int fds[2];
  // Both ends stay open while the child is spawned, so they would show up in its listing if spawn
  // did not close everything above stderr.
  ASSERT_EQ(::pipe(fds), 0);
  auto result = testing::run(io, output(Command({"sh", "-c", "ls /proc/self/fd"}), testing::kCommandOutputMaxBytes));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(result) << result.error().to_string();
  // The shell's own standard streams and the directory `ls` reads.
  EXPECT_EQ(result->out, "0\n1\n2\n3\n");
}

TEST(Process, EnvironmentAndWorkingDirectoryAreControlled) {
  asio::io_context io;
  ::setenv("KELVO_TEST_INHERITED", "yes", 1);
  // The slashes separate the three values; the working directory brings its own, hence the double
  // slash in "yes/set//tmp".
  Command command({"sh", "-c", "echo \"$KELVO_TEST_INHERITED/$KELVO_TEST_SET/$(pwd)\""});
  command.env["KELVO_TEST_SET"] = "set";
  command.cwd = "/tmp";
  auto inherited = testing::run(io, output(command, testing::kCommandOutputMaxBytes));
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->out, "yes/set//tmp\n");

  // The variable stays set in this process, so the empty first field can only come from the
  // removal in the child's environment.
  command.env["KELVO_TEST_INHERITED"] = std::nullopt;
  auto removed = testing::run(io, output(command, testing::kCommandOutputMaxBytes));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->out, "/set//tmp\n");

  // Run directly, because a shell could add variables of its own to the cleared environment.
  Command bare({"/usr/bin/env"});
  bare.clear_env = true;
  bare.env["ONLY"] = "this";
  auto cleared = testing::run(io, output(bare, testing::kCommandOutputMaxBytes));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->out, "ONLY=this\n");
}

TEST(Process, StdinPipeFeedsTheChild) {
  asio::io_context io;
  Command command({"cat"});
  command.in = Stdio::pipe();
  command.out = Stdio::pipe();
  auto child = spawn(io.get_executor(), command);
  ASSERT_TRUE(child);
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(child->take_stdin());
  testing::run(io, asio::async_write(*in, asio::buffer(std::string_view("hello")), asio::use_awaitable));
  // cat ends only at the end of its input: with this end still open, the read below would never
  // complete.
  in->close();
  auto text = testing::run(io, read_to_end(*out, testing::kCommandOutputMaxBytes));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello");
  auto status = testing::run(io, child->wait());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Process, MissingProgramIsAClearError) {
  asio::io_context io;
  // The failed exec comes back from posix_spawnp as ENOENT, so spawn itself fails and there is no
  // child to wait for.
  auto child = spawn(io.get_executor(), Command({"kelvo-no-such-program"}));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().to_string(), "spawn kelvo-no-such-program: start: No such file or directory (os error 2)");
}

TEST(Process, WaitCanBeTimedOutAndResumed) {
  asio::io_context io;
  async::ManualClock clock;
  auto child = spawn(io.get_executor(), Command({"sleep", "600"}));
  ASSERT_TRUE(child);
  // Empty until the coroutine finishes, which tells a wait that never returned from one that
  // returned in time.
  std::optional<bool> timed_out;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    auto result = co_await async::with_timeout(clock, 5s, child->wait());
    timed_out = !result.has_value();
  }, asio::detached);
  // The coroutine starts only when io runs, so it has to get into its wait before the clock moves.
  testing::drain(io);
  clock.advance(5s);
  testing::drain(io);
  EXPECT_EQ(timed_out, true);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = testing::run(io, child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
}

TEST(Process, DroppedHandleKillsAndReapsTheChild) {
  asio::io_context io;
  pid_t pid = 0;
  {
    auto child = spawn(io.get_executor(), Command({"sleep", "600"}));
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // If the child was not yet reapable when its handle went, the destructor left a coroutine on io
  // to reap it; run() returns once that is done.
  io.run();
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, AGroupKillReachesWhatTheChildStartedAndOnlyAGroupLeaderHasOne) {
  asio::io_context io;
  // The child starts a grandchild that holds the output pipe, tells its pid and waits.
  Command command({"sh", "-c", "sleep 600 & echo $!; wait"});
  command.out = Stdio::pipe();
  command.own_process_group = true;
  auto child = spawn(io.get_executor(), command);
  ASSERT_TRUE(child) << child.error().to_string();
  auto out = child->take_stdout();
  asio::streambuf line;
  auto read_line = [&]() -> Awaitable<void> {
    co_await asio::async_read_until(*out, line, '\n', asio::use_awaitable);
  };
  testing::run(io, read_line());
  const pid_t grandchild = std::stoi(std::string(asio::buffers_begin(line.data()), asio::buffers_end(line.data())));
  // A shell without job control keeps its background jobs in its own group, whose id is the
  // child's pid.
  EXPECT_EQ(::getpgid(grandchild), child->pid());

  ASSERT_TRUE(child->kill_group(SIGKILL));
  // The pipe ends only once the grandchild, which holds it too, is gone.
  auto rest = testing::run(io, read_to_end(*out, 1024));
  ASSERT_TRUE(rest) << rest.error().to_string();
  auto status = testing::run(io, child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  // Reaped: the group's id may be reused, so it is not signalled any more.
  EXPECT_FALSE(child->kill_group(SIGKILL));

  // Started without own_process_group, so the call is refused before any signal is sent.
  auto plain = spawn(io.get_executor(), Command({"true"}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->kill_group(SIGKILL));
}

// Seizes the process given as its argument with ptrace, says so and sleeps.
constexpr const char* kTracer = R"(
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
if libc.ptrace(0x4206, int(sys.argv[1]), None, None) != 0:
    sys.exit(ctypes.get_errno())
print("seized", flush=True)
time.sleep(600)
)";

// A killed child that another process traces stays unreapable until that
// tracer lets go: dropping its handle must leave the thread serving.
TEST(Process, DroppingAChildThatCannotBeReapedYetNeverHoldsUpTheThread) {
  asio::io_context io;
  // Optional, so that the handle can be destroyed at a chosen moment inside a coroutine.
  std::optional<Child> child;
  {
    auto spawned = spawn(io.get_executor(), Command({"sleep", "600"}));
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    child.emplace(std::move(*spawned));
  }
  const pid_t pid = child->pid();
  Command trace({"python3", "-c", kTracer, std::to_string(pid)});
  trace.out = Stdio::pipe();
  auto tracer = spawn(io.get_executor(), trace);
  ASSERT_TRUE(tracer) << tracer.error().to_string();
  auto said = tracer->take_stdout();
  std::string seized;
  // The tracer must hold the child before the handle is dropped, or the reap could succeed at once
  // and the test would show nothing.
  testing::run(io, asio::async_read_until(*said, asio::dynamic_buffer(seized), '\n', asio::use_awaitable));
  ASSERT_EQ(seized, "seized\n");

  // Should the drop block, the tracer is ended from here so that the test ends.
  std::promise<void> finished;
  // Runs on a thread of its own, since a blocked io thread could not end the tracer. It copies the
  // pid, so it does not touch the Child object.
  auto watchdog = std::async(std::launch::async, [done = finished.get_future(), tracer_pid = tracer->pid()] {
    if (done.wait_for(10s) != std::future_status::ready) ::kill(tracer_pid, SIGKILL);
  });
  bool unreaped_while_beating = false;
  auto dropping = [&]() -> Awaitable<void> {
    child.reset();
    co_return;
  };
  // The beats complete only if the thread that runs io is free again after the drop.
  auto heartbeat = [&]() -> Awaitable<void> {
    asio::steady_timer timer(io);
    for (int beat = 0; beat < 3; ++beat) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Signal 0 only checks that the pid exists, and a zombie still counts: true means the child is
    // not reaped yet. The tracer is ended after this, which makes the reap possible.
    unreaped_while_beating = ::kill(pid, 0) == 0;
    (void)tracer->kill(SIGKILL);
    (void)co_await tracer->wait();
  };
  // Spawned ahead of the heartbeat, so that the beats are counted after the drop.
  asio::co_spawn(io, dropping, asio::detached);
  asio::co_spawn(io, heartbeat, asio::detached);
  // An io_context that has run out of work stays stopped, and run_for would return at once.
  io.restart();
  // Returns early once no work is left. A reap that finds the child still traced is tried again a
  // second later, well within this limit.
  io.run_for(20s);
  // Comes before the get(), which would otherwise sit out the watchdog's ten seconds.
  finished.set_value();
  watchdog.get();

  EXPECT_TRUE(unreaped_while_beating);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kelvo::platform::process
