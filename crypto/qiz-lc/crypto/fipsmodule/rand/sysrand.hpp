// Seed material from the kernel: getrandom(2), or /dev/urandom on kernels
// without it. Where entropy is required and cannot be had the process prints
// a diagnostic and aborts rather than continue with weak randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Fills len bytes, blocking until the kernel pool is initialised; returns
// only on success.
void CRYPTO_sysrand(uint8_t* out, size_t len) QIZ_LC_SYMBOL(CRYPTO_sysrand);
// Without blocking: 1 when filled (or len is 0); 0 with the buffer zeroed
// when the kernel has no entropy yet.
int CRYPTO_sysrand_if_available(uint8_t* out, size_t len) QIZ_LC_SYMBOL(CRYPTO_sysrand_if_available);
// CRYPTO_sysrand of one 48-byte seed; returns 1.
int CRYPTO_sysrand_for_seed(uint8_t out[48]) QIZ_LC_SYMBOL(CRYPTO_sysrand_for_seed);

QIZ_LC_END_DECLS

namespace qiz::lc::rand {

// The getrandom system call as a source issues it: the result, or -1 with
// errno set.
using GetrandomFn = long (*)(void* out, std::size_t len, unsigned flags);

// One entropy source: which kernel interface it uses is chosen on its first
// fill, and the wait for the pool runs before its first blocking fill; after
// that a fill takes no lock. The process has one over the real system call;
// tests build their own over a scripted one.
class KernelEntropy {
 public:
  explicit KernelEntropy(GetrandomFn getrandom) : getrandom_(getrandom) {}
  ~KernelEntropy();
  KernelEntropy(const KernelEntropy&) = delete;
  KernelEntropy& operator=(const KernelEntropy&) = delete;

  // Aborts with its diagnostic where the fill must not fail.
  void fill_or_abort(std::uint8_t* out, std::size_t len);
  // 1 when filled; 0 with the buffer zeroed when the kernel has no entropy
  // yet; any other failure aborts.
  int fill_if_available(std::uint8_t* out, std::size_t len);

 private:
  enum class Mode { kNotSet, kGetrandom, kUrandom };

  bool fill(std::uint8_t* out, std::size_t len, bool block);
  long getrandom_retrying_eintr(void* out, std::size_t len, unsigned flags);
  void choose_mode();
  void open_urandom();
  void wait_for_pool();
  void wait_for_getrandom_pool();
  void wait_for_urandom_pool();

  GetrandomFn getrandom_;
  Mode mode_ = Mode::kNotSet;
  bool entropy_ready_ = false;
  int urandom_fd_ = -1;
  std::once_flag mode_once_;
  std::once_flag wait_once_;
};

// The process-wide source; never destroyed, so its descriptor stays open.
KernelEntropy& kernel_entropy();

}  // namespace qiz::lc::rand
