// Fork detection by a page the kernel wipes in every child
// (MADV_WIPEONFORK): a zero first byte means this process is a new child.
#include <sys/mman.h>
#include <unistd.h>

#include <qiz-lc/err.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace {

constexpr int kWipeOnFork = 18;  // MADV_WIPEONFORK

volatile char* fork_page = nullptr;
uint64_t fork_generation = 0;
CRYPTO_STATIC_MUTEX fork_lock = CRYPTO_STATIC_MUTEX_INIT;
CRYPTO_once_t fork_once = CRYPTO_ONCE_INIT;

void init_fork_detect() {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) {
    return;
  }
  const auto size = static_cast<size_t>(page_size);
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    return;
  }
  if (page == nullptr) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    munmap(page, size);
    return;
  }
  // A kernel that accepts a bogus advice value ignores advice it does not
  // know, so its acceptance of MADV_WIPEONFORK would prove nothing.
  if (madvise(page, size, -1) == 0 || madvise(page, size, kWipeOnFork) != 0) {
    munmap(page, size);
    return;
  }
  fork_page = static_cast<volatile char*>(page);
  fork_generation = 1;
  fork_page[0] = 1;
}

}  // namespace

uint64_t CRYPTO_get_fork_ube_generation(void) {
  CRYPTO_once(&fork_once, init_fork_detect);
  if (fork_page == nullptr) {
    return 0;
  }
  CRYPTO_STATIC_MUTEX_lock_read(&fork_lock);
  if (fork_page[0] != 0) {
    const uint64_t generation = fork_generation;
    CRYPTO_STATIC_MUTEX_unlock_read(&fork_lock);
    return generation;
  }
  CRYPTO_STATIC_MUTEX_unlock_read(&fork_lock);
  CRYPTO_STATIC_MUTEX_lock_write(&fork_lock);
  if (fork_page[0] == 0) {
    fork_generation = fork_generation == UINT64_MAX ? 1 : fork_generation + 1;
    fork_page[0] = 1;
  }
  const uint64_t generation = fork_generation;
  CRYPTO_STATIC_MUTEX_unlock_write(&fork_lock);
  return generation;
}
