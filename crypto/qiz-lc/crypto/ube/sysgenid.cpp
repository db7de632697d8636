// The VM generation: a 32-bit counter the kernel bumps when a snapshot is
// restored, read through a shared read-only mapping of its device.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace qiz::lc::ube {

VmGeneration::~VmGeneration() {
  if (counter_ != nullptr) {
    munmap(const_cast<std::uint32_t*>(counter_), sizeof(std::uint32_t));
  }
}

void VmGeneration::set_up() {
  struct stat info;
  if (stat(path_, &info) != 0) {
    return;
  }
  state_ = State::kFailed;
  const int fd = open(path_, O_RDONLY);
  if (fd < 0) {
    return;
  }
  void* mapping = mmap(nullptr, sizeof(std::uint32_t), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) {
    return;
  }
  counter_ = static_cast<const volatile std::uint32_t*>(mapping);
  state_ = State::kMapped;
}

int VmGeneration::get(std::uint32_t* out) {
  std::call_once(once_, [this] { set_up(); });
  switch (state_) {
    case State::kMapped:
      *out = *counter_;
      return 1;
    case State::kNotSupported:
      *out = 0;
      return 1;
    case State::kFailed:
      *out = 0;
      return 0;
  }
  std::abort();
}

bool VmGeneration::supported() {
  std::call_once(once_, [this] { set_up(); });
  return state_ != State::kNotSupported;
}

VmGeneration& system_vm_generation() {
  static VmGeneration* const vm = new VmGeneration(CRYPTO_get_sysgenid_path());
  return *vm;
}

}  // namespace qiz::lc::ube

int CRYPTO_get_sysgenid(uint32_t* out) { return qiz::lc::ube::system_vm_generation().get(out); }

int CRYPTO_sysgenid_supported(void) { return qiz::lc::ube::system_vm_generation().supported() ? 1 : 0; }

const char* CRYPTO_get_sysgenid_path(void) { return "/dev/sysgenid"; }
