// A request that comes while the process ends, from a thread that drew
// before or from one drawing for the first time, waits while the exit
// finishes: it neither ends the process nor gets output. A program of its
// own: each case forks a child whose exit handler must be registered before
// the generator's, which the first request in a process registers.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <qiz-lc/rand.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/tests/asleep.hpp"

namespace {

using qiz::lc::rand::testing::asleep;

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

struct LateRequest {
  const char* name;
  bool drew_before;
};

TEST(QizLcRandLateRequest, WaitsWhileTheProcessEnds) {
  for (const LateRequest& c : {LateRequest{"thread that drew before", true}, LateRequest{"thread's first request", false}}) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      exit_while_a_thread_draws(c.drew_before);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

}  // namespace
