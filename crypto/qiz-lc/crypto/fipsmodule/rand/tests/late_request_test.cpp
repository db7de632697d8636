// A request that comes while the process ends, from a thread that drew
// before or from one drawing for the first time, waits while the exit
// finishes: it neither ends the process nor gets output. From the thread
// running the exit itself it ends the process instead, as waiting would hold
// up that exit for ever. A program of its own: each case forks a child whose
// exit handler must be registered before the generator's, which the first
// request in a process registers.
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <qiz-lc/rand.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/tests/asleep.hpp"
#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace {

using qiz::lc::rand::testing::asleep;
using namespace std::chrono_literals;

// A child that ends as it should ends at once; this only bounds one that
// hangs in its exit.
constexpr auto kHangLimit = std::chrono::minutes(3);

struct ChildEnd {
  int status = 0;
  bool killed = false;  // still running at the hang limit
  std::string errors;   // what it wrote to standard error
};

// Runs body(drew_before) in a forked child.
ChildEnd run_in_child(void (*body)(bool), bool drew_before) {
  ChildEnd end;
  const int errors = memfd_create("late-request-errors", 0);
  if (errors == -1) {
    ADD_FAILURE() << "memfd_create: " << errno;
    return end;
  }
  const pid_t child = fork();
  if (child == -1) {
    ADD_FAILURE() << "fork: " << errno;
    close(errors);
    return end;
  }
  if (child == 0) {
    if (dup2(errors, STDERR_FILENO) == -1) {
      _exit(14);
    }
    body(drew_before);
  }
  const auto limit = std::chrono::steady_clock::now() + kHangLimit;
  pid_t ended = 0;
  while ((ended = waitpid(child, &end.status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);  // polled: waitpid itself takes no limit
  }
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &end.status, 0);
    end.killed = true;
  }
  char buffer[512];
  for (off_t at = 0;;) {
    const ssize_t n = pread(errors, buffer, sizeof buffer, at);
    if (n <= 0) {
      break;
    }
    end.errors.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  close(errors);
  return end;
}

int go_pipe[2];
std::atomic<pid_t> late_thread = 0;
std::atomic<bool> late_request_made = false;

// Registered first, so it runs after the generator's exit handlers: lets the
// late thread make its request and returns once that thread sleeps in it. A
// request that ended the process would end this child with its signal.
void make_the_late_request() {
  const char go = 1;
  if (write(go_pipe[1], &go, 1) != 1) {
    _exit(10);
  }
  while (!late_request_made || !asleep(late_thread)) {
    std::this_thread::yield();
  }
}

[[noreturn]] void exit_while_a_thread_draws(bool drew_before) {
  if (pipe(go_pipe) != 0 || std::atexit(make_the_late_request) != 0) {
    _exit(11);
  }
  std::latch ready(1);
  std::thread late([&ready, drew_before] {
    late_thread = ::gettid();
    std::uint8_t out[16];
    if (drew_before) {
      RAND_bytes(out, sizeof out);
    }
    ready.count_down();
    char go = 0;
    if (read(go_pipe[0], &go, 1) != 1) {
      _exit(12);
    }
    late_request_made = true;
    RAND_bytes(out, sizeof out);
    _exit(13);  // served from a wiped generator
  });
  late.detach();
  ready.wait();
  std::uint8_t out[16];
  RAND_bytes(out, sizeof out);
  std::exit(0);
}

// Registered first, so it runs after the generator's exit handlers, on the
// thread running the exit.
void draw_in_the_exit() {
  std::uint8_t out[16];
  RAND_bytes(out, sizeof out);
  _exit(13);  // served from a wiped generator
}

[[noreturn]] void draw_while_exiting(bool drew_before) {
  if (std::atexit(draw_in_the_exit) != 0) {
    _exit(11);
  }
  std::uint8_t out[16];
  if (drew_before) {
    RAND_bytes(out, sizeof out);
  } else {
    // Another thread's request registers the generator's exit handlers.
    std::thread([&out] { RAND_bytes(out, sizeof out); }).join();
  }
  std::exit(0);
}

struct LateRequest {
  const char* name;
  bool drew_before;
};

const LateRequest kLateRequests[] = {{"thread that drew before", true}, {"thread's first request", false}};

TEST(QizLcRandLateRequest, WaitsWhileTheProcessEnds) {
  for (const LateRequest& c : kLateRequests) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = run_in_child(exit_while_a_thread_draws, c.drew_before);
    EXPECT_FALSE(end.killed) << "the exit never finished";
    EXPECT_TRUE(WIFEXITED(end.status)) << "ended by signal " << (WIFSIGNALED(end.status) ? WTERMSIG(end.status) : 0);
    EXPECT_EQ(WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1, 0);
    EXPECT_EQ(end.errors, "");
  }
}

TEST(QizLcRandLateRequest, FromTheExitingThreadEndsTheProcess) {
  for (const LateRequest& c : kLateRequests) {
    SCOPED_TRACE(c.name);
    const ChildEnd end = run_in_child(draw_while_exiting, c.drew_before);
    EXPECT_FALSE(end.killed) << "the exit waited for itself";
    EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGABRT)
        << "exit status " << (WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1);
    // A thread's first request seeds before it can see the wipe: from the
    // operating system, or from the seed generator, released by then.
    const bool seeds_from_the_system = CRYPTO_sysgenid_supported() == 1;
    const std::string expected = c.drew_before || seeds_from_the_system
                                     ? "random generator: request after the exit-time wipe\n"
                                     : "random generator: seed generator used after exit\n";
    // The message comes first; an emulator may report the abort after it.
    EXPECT_EQ(end.errors.substr(0, expected.size()), expected) << end.errors;
  }
}

}  // namespace
