// Detection of uniqueness-breaking events: a fork, or the restore of a
// virtual-machine snapshot. Each is exposed as a generation number; a caller
// remembers the number it saw and discards its state when it changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// The fork generation (1 in the first process, one more in each child after
// its first query), or 0 when fork detection is unavailable.
uint64_t CRYPTO_get_fork_ube_generation(void) QIZ_LC_SYMBOL(CRYPTO_get_fork_ube_generation);

// The VM generation counter from /dev/sysgenid: 1 with its value when mapped,
// 1 with 0 when there is no such device, 0 with 0 when it exists but could not
// be mapped.
int CRYPTO_get_sysgenid(uint32_t* out) QIZ_LC_SYMBOL(CRYPTO_get_sysgenid);
// 1 unless the device is absent.
int CRYPTO_sysgenid_supported(void) QIZ_LC_SYMBOL(CRYPTO_sysgenid_supported);
const char* CRYPTO_get_sysgenid_path(void) QIZ_LC_SYMBOL(CRYPTO_get_sysgenid_path);

// The combined generation, one more for each change seen in either source.
// 0 when detection is unavailable (for good once it has failed).
int CRYPTO_get_ube_generation_number(uint64_t* out) QIZ_LC_SYMBOL(CRYPTO_get_ube_generation_number);

QIZ_LC_END_DECLS

namespace qiz::lc::ube {

// A VM generation counter device, mapped on first use. The process has one
// over /dev/sysgenid; tests build their own over a file.
class VmGeneration {
 public:
  explicit VmGeneration(const char* path) : path_(path) {}
  ~VmGeneration();
  VmGeneration(const VmGeneration&) = delete;
  VmGeneration& operator=(const VmGeneration&) = delete;

  // As CRYPTO_get_sysgenid.
  int get(std::uint32_t* out);
  bool supported();

 private:
  enum class State { kFailed, kMapped, kNotSupported };
  void set_up();

  const char* path_;
  State state_ = State::kNotSupported;
  const volatile std::uint32_t* counter_ = nullptr;
  std::once_flag once_;
};

VmGeneration& system_vm_generation();

// The combined generation over a fork generation and a VM generation.
class UbeGeneration {
 public:
  UbeGeneration(std::uint64_t (*fork_generation)(), VmGeneration& vm) : fork_generation_(fork_generation), vm_(vm) {}

  // As CRYPTO_get_ube_generation_number, out not null.
  int get(std::uint64_t* out);

 private:
  bool current(std::uint64_t* fork_generation, std::uint32_t* vm_generation);

  std::uint64_t (*fork_generation_)();
  VmGeneration& vm_;
  std::uint64_t generation_ = 0;
  std::uint64_t cached_fork_generation_ = 0;
  std::uint32_t cached_vm_generation_ = 0;
  std::atomic<bool> unavailable_ = false;  // sticky
  std::shared_mutex lock_;
  std::once_flag once_;
};

}  // namespace qiz::lc::ube
