// The combined generation over the fork and VM generations. Readers take the
// lock shared; a change is recorded under the exclusive lock after looking
// again, so concurrent observers of one event bump it once.
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace qiz::lc::ube {

bool UbeGeneration::current(std::uint64_t* fork_generation, std::uint32_t* vm_generation) {
  *fork_generation = fork_generation_();
  return *fork_generation != 0 && vm_.get(vm_generation) != 0;
}

int UbeGeneration::get(std::uint64_t* out) {
  std::call_once(once_, [this] {
    if (!current(&cached_fork_generation_, &cached_vm_generation_)) {
      unavailable_ = true;
    }
  });
  if (unavailable_) {
    return 0;
  }
  std::uint64_t fork_generation;
  std::uint32_t vm_generation;
  if (!current(&fork_generation, &vm_generation)) {
    unavailable_ = true;
    return 0;
  }
  {
    std::shared_lock reading(lock_);
    if (fork_generation == cached_fork_generation_ && vm_generation == cached_vm_generation_) {
      *out = generation_;
      return 1;
    }
  }
  std::unique_lock writing(lock_);
  if (!current(&fork_generation, &vm_generation)) {
    unavailable_ = true;
    return 0;
  }
  if (fork_generation != cached_fork_generation_ || vm_generation != cached_vm_generation_) {
    ++generation_;
    cached_fork_generation_ = fork_generation;
    cached_vm_generation_ = vm_generation;
  }
  *out = generation_;
  return 1;
}

}  // namespace qiz::lc::ube

int CRYPTO_get_ube_generation_number(uint64_t* out) {
  if (out == nullptr) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  static auto* const ube =
      new qiz::lc::ube::UbeGeneration(CRYPTO_get_fork_ube_generation, qiz::lc::ube::system_vm_generation());
  return ube->get(out);
}
