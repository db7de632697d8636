// The kernel entropy source.
#include "crypto/qiz-lc/crypto/fipsmodule/rand/sysrand.hpp"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/auxv.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qiz::lc::rand {

namespace {

constexpr unsigned kNonBlocking = 1;  // GRND_NONBLOCK
// Shared by both retry loops: the tenth failure gives up, so a run has at most nine sleeps, about
// 1.1 seconds in all.
constexpr int kMaxBackoffs = 10;

long system_getrandom(void* out, std::size_t len, unsigned flags) { return syscall(SYS_getrandom, out, len, flags); }

[[noreturn]] void fail_errno(const char* what) {
  std::perror(what);
  std::abort();
}

[[noreturn]] void fail_text(const char* text) {
  std::fputs(text, stderr);
  std::abort();
}

// The n-th sleep of one call (from 1): 10^n ns, capped just under a second.
void backoff(int n) {
  constexpr long kCap = 999'999'999;
  long nanoseconds = 1;
  for (int i = 0; i < n && nanoseconds < kCap; ++i) {
    nanoseconds *= 10;
  }
  const timespec delay = {0, nanoseconds < kCap ? nanoseconds : kCap};
  nanosleep(&delay, nullptr);
}

}  // namespace

KernelEntropy::~KernelEntropy() {
  if (urandom_fd_ >= 0) {
    close(urandom_fd_);
  }
}

long KernelEntropy::getrandom_retrying_eintr(void* out, std::size_t len, unsigned flags) {
  long result;
  do {
    result = getrandom_(out, len, flags);
  } while (result == -1 && errno == EINTR);
  return result;
}

// Sets the mode last, once the descriptor is stored, as fill reads from urandom_fd_ whenever the
// mode is kUrandom. An fcntl that reports ENOSYS is tolerated and leaves the descriptor without
// close-on-exec; other fcntl errors abort.
void KernelEntropy::open_urandom() {
  int fd;
  do {
    fd = open("/dev/urandom", O_RDONLY);
  } while (fd == -1 && errno == EINTR);
  if (fd < 0) {
    fail_errno("failed to open /dev/urandom");
  }
  const int flags = fcntl(fd, F_GETFD);
  if (flags == -1) {
    if (errno != ENOSYS) {
      fail_errno("failed to get flags from urandom fd");
    }
  } else if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
    fail_errno("failed to set FD_CLOEXEC on urandom fd");
  }
  urandom_fd_ = fd;
  mode_ = Mode::kUrandom;
}

// Probes with one non-blocking byte. Success also marks the pool ready, which spares the later
// wait. EAGAIN means the call exists but the pool is not initialised, so entropy_ready_ stays
// false for wait_for_pool to settle. Only ENOSYS leads to /dev/urandom.
void KernelEntropy::choose_mode() {
  std::uint8_t byte;
  const long result = getrandom_retrying_eintr(&byte, 1, kNonBlocking);
  if (result == 1) {
    mode_ = Mode::kGetrandom;
    entropy_ready_ = true;
  } else if (result == -1 && errno == EAGAIN) {
    mode_ = Mode::kGetrandom;
  } else if (result == -1 && errno == ENOSYS) {
    open_urandom();
  } else {
    fail_errno("getrandom");
  }
}

void KernelEntropy::wait_for_getrandom_pool() {
  std::uint8_t byte;
  // Probed again because the pool may have filled since choose_mode ran; the message is printed
  // only if the process is really about to block.
  long result = getrandom_retrying_eintr(&byte, 1, kNonBlocking);
  if (result == -1 && errno == EAGAIN) {
    const char* program = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    std::fprintf(stderr,
                 "%s: getrandom indicates that the entropy pool has not been initialized. Rather than continue with "
                 "poor entropy, this process will block until entropy is available.\n",
                 program != nullptr ? program : "<unknown>");
    for (int attempt = 1;; ++attempt) {
      result = getrandom_retrying_eintr(&byte, 1, 0);
      if (result != -1) {
        break;
      }
      if (attempt == kMaxBackoffs) {
        fail_errno("getrandom");
      }
      backoff(attempt);
    }
  }
  // Also catches a first probe that failed with something other than EAGAIN, which skips the block
  // above.
  if (result != 1) {
    fail_errno("getrandom");
  }
  entropy_ready_ = true;
}

// Polls the kernel's entropy count, since a read of /dev/urandom does not itself wait for the pool
// to be initialised. The message is repeated on each quarter-second round.
void KernelEntropy::wait_for_urandom_pool() {
  constexpr int kWantedBits = 256;
  for (;;) {
    int bits = 0;
    if (ioctl(urandom_fd_, RNDGETENTCNT, &bits) == -1) {
      fail_text(
          "RNDGETENTCNT on /dev/urandom failed. We cannot determine if the kernel has enough entropy and must "
          "abort.\n");
    }
    if (bits >= kWantedBits) {
      break;
    }
    std::fputs(
        "RNDGETENTCNT on /dev/urandom indicates that the entropy pool does not have enough entropy. Rather than "
        "continue with poor entropy, this process will block until entropy is available.\n",
        stderr);
    const timespec quarter_second = {0, 250'000'000};
    nanosleep(&quarter_second, nullptr);
  }
  entropy_ready_ = true;
}

void KernelEntropy::wait_for_pool() {
  switch (mode_) {
    case Mode::kGetrandom:
      if (!entropy_ready_) {
        wait_for_getrandom_pool();
      }
      return;
    case Mode::kUrandom:
      wait_for_urandom_pool();
      return;
    case Mode::kNotSet:
      break;
  }
  std::abort();
}

// The once flags make concurrent first callers wait until the mode, descriptor and readiness are
// settled, so the loop below can read them without a lock. A non-blocking fill skips the pool wait
// and leaves wait_once_ unused for a later blocking one.
bool KernelEntropy::fill(std::uint8_t* out, std::size_t len, bool block) {
  std::call_once(mode_once_, [this] { choose_mode(); });
  if (mode_ == Mode::kNotSet) {
    std::abort();
  }
  if (block) {
    std::call_once(wait_once_, [this] { wait_for_pool(); });
    if (!entropy_ready_) {
      std::abort();
    }
  }
  // A read that returns 0 sets no errno; clearing it keeps a stale EAGAIN from making
  // fill_if_available take that failure for an empty pool.
  errno = 0;
  int backoffs = 0;
  while (len > 0) {
    const long result =
        mode_ == Mode::kGetrandom ? getrandom_(out, len, block ? 0 : kNonBlocking) : read(urandom_fd_, out, len);
    if (result == -1) {
      if (errno == EINTR) {
        continue;
      }
      // A non-blocking fill returns at the first real error with errno untouched, as its caller
      // decides by it. The backoff count covers the whole request and is not reset by progress.
      if (!block || backoffs == kMaxBackoffs - 1) {
        return false;
      }
      backoff(++backoffs);
      continue;
    }
    if (result <= 0) {
      return false;
    }
    // The kernel may deliver less than asked: if 256 of 300 bytes arrive, the next round asks for
    // the other 44.
    out += result;
    len -= static_cast<std::size_t>(result);
  }
  return true;
}

void KernelEntropy::fill_or_abort(std::uint8_t* out, std::size_t len) {
  if (len != 0 && !fill(out, len, true)) {
    fail_errno("entropy fill failed");
  }
}

int KernelEntropy::fill_if_available(std::uint8_t* out, std::size_t len) {
  if (len == 0 || fill(out, len, false)) {
    return 1;
  }
  // An earlier round may have written part of the buffer, so all of it is cleared before reporting
  // 0.
  if (errno == EAGAIN) {
    std::memset(out, 0, len);
    return 0;
  }
  fail_errno("opportunistic entropy fill failed");
}

KernelEntropy& kernel_entropy() {
  static KernelEntropy* const source = new KernelEntropy(system_getrandom);
  return *source;
}

}  // namespace qiz::lc::rand

void CRYPTO_sysrand(uint8_t* out, size_t len) { qiz::lc::rand::kernel_entropy().fill_or_abort(out, len); }

int CRYPTO_sysrand_if_available(uint8_t* out, size_t len) {
  return qiz::lc::rand::kernel_entropy().fill_if_available(out, len);
}

int CRYPTO_sysrand_for_seed(uint8_t out[48]) {
  CRYPTO_sysrand(out, 48);
  return 1;
}
