/*
 * Supplies seeds to the per-thread generators from one of two kinds of source. A tree node runs
 * its own CTR_DRBG and draws its seeds from one mutex-guarded seed DRBG, created on first use and
 * filled by a jitter collector; the other kind keeps no state and reads the system or RNDR on each
 * call. Both DRBGs compare a stored generation number before they produce output, so a detected
 * fork or snapshot forces a reseed first. At exit the shared DRBG is deleted under its lock, and
 * the null pointer left behind turns later requests away.
 */
#include "crypto/qiz-lc/crypto/fipsmodule/rand/entropy_sources.hpp"

#include <cstring>

#include <qiz-lc/cpu.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/fatal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/rndr.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/sysrand.hpp"
#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace qiz::lc::rand {

namespace {

constexpr std::uint64_t kSeedDrbgReseedInterval = 0x1000000;
// Compared with a counter that is 1 after seeding and grows by one per generate, so a node serves
// 0x100000 seeds and reseeds before the next, when the counter reads 0x100001.
constexpr std::uint64_t kNodeReseedInterval = 0x100000;
constexpr int kCollectorTries = 3;

// Whether a generation is known, and its value.
bool ube_generation(std::uint64_t* generation) { return CRYPTO_get_ube_generation_number(generation) == 1; }

bool rndr_available() {
#if defined(__aarch64__)
  return (OPENSSL_armcap & cpucap::kRndr) != 0;
#else
  return false;
#endif
}

void rndr_fill(std::uint8_t* out, std::size_t len) {
#if defined(__aarch64__)
  check(CRYPTO_rndr_multiple8(out, len), "RNDR read failed");
#else
  (void)out;
  (void)len;
  // Callers ask rndr_available first, which is false on these builds, so this stops only a call
  // that skipped the question.
  fail("RNDR is not available");
#endif
}

std::unique_ptr<jitter::EntropyCollector> make_jitter_collector() {
  return jitter::Collector::create(0, jitter::kForceHealthTests);
}

std::mutex seed_drbg_lock;
SeedDrbg* seed_drbg = nullptr;
std::once_flag seed_drbg_once;
CollectorFactory seed_collector_factory = make_jitter_collector;

void release_seed_drbg() {
  // Must come before any later request on this thread, which would otherwise pause for ever and
  // hang the exit.
  mark_exiting_thread();
  std::lock_guard guard(seed_drbg_lock);
  delete seed_drbg;
  seed_drbg = nullptr;
}

void generate_from_seed_drbg(std::uint8_t out[kSeedLen]) {
  // A thread that comes while another creates it waits until it is seeded.
  std::call_once(seed_drbg_once, [] {
    seed_drbg = new SeedDrbg(seed_collector_factory);
    std::atexit(release_seed_drbg);
  });
  std::unique_lock guard(seed_drbg_lock);
  if (seed_drbg == nullptr) {
    // Released at exit: the node asks too late.
    guard.unlock();
    // The lock has to be free by now: this call never returns, and wipe takes the same lock during
    // exit.
    refuse_late_request("seed generator used after exit");
  }
  seed_drbg->generate(out);
}

class TreeNode final : public EntropySource {
 public:
  TreeNode() {
    std::uint8_t seed_material[kSeedLen];
    generate_from_seed_drbg(seed_material);
    check(CTR_DRBG_init(&drbg_, seed_material, nullptr, 0), "node instantiation failed");
    OPENSSL_cleanse(seed_material, sizeof seed_material);
    fork_detect_available_ = ube_generation(&fork_generation_);
    if (!fork_detect_available_) {
      fork_generation_ = 0;
    }
  }
  ~TreeNode() override { OPENSSL_cleanse(&drbg_, sizeof drbg_); }

  // EntropySource
  void seed(std::uint8_t out[kSeedLen]) override {
    std::uint64_t generation;
    // The number is compared only when the read succeeded; an unknown generation counts as no
    // fork.
    const bool forked = ube_generation(&generation) && generation != fork_generation_;
    if (forked) {
      fork_generation_ = generation;
    }
    if (forked || drbg_.reseed_counter > kNodeReseedInterval) {
      std::uint8_t seed_material[kSeedLen];
      generate_from_seed_drbg(seed_material);
      check(CTR_DRBG_reseed(&drbg_, seed_material, nullptr, 0), "node reseed failed");
      OPENSSL_cleanse(seed_material, sizeof seed_material);
    }
    // Without fork detection a forked child could repeat its parent's node
    // output, so fresh system entropy goes into every request.
    std::uint8_t additional[kPredictionResistanceLen];
    std::size_t additional_len = 0;
    if (!fork_detect_available_) {
      CRYPTO_sysrand(additional, sizeof additional);
      additional_len = sizeof additional;
    }
    // With fork detection the length is 0, and the generator then never reads the unfilled buffer.
    check(CTR_DRBG_generate(&drbg_, out, kSeedLen, additional, additional_len), "node generate failed");
    OPENSSL_cleanse(additional, sizeof additional);
  }
  bool extra_entropy(std::uint8_t out[kSeedLen]) override {
    CRYPTO_sysrand(out, kSeedLen);
    return true;
  }
  bool prediction_resistance(std::uint8_t out[kPredictionResistanceLen]) override {
    if (!rndr_available()) {
      return false;
    }
    rndr_fill(out, kPredictionResistanceLen);
    return true;
  }
  void wipe() override {
    static std::once_flag seed_drbg_wiped;
    // Every node's wipe comes through here, but the shared DRBG needs reseeding just once. It may
    // already be null, as exit handlers run in reverse order of registration.
    std::call_once(seed_drbg_wiped, [] {
      std::lock_guard guard(seed_drbg_lock);
      if (seed_drbg != nullptr) {
        seed_drbg->reseed_from_os_if_available();
      }
    });
    std::uint8_t seed_material[kSeedLen];
    CRYPTO_sysrand_if_available(seed_material, sizeof seed_material);
    CTR_DRBG_reseed(&drbg_, seed_material, nullptr, 0);
  }

 private:
  CTR_DRBG_STATE drbg_;
  std::uint64_t fork_generation_ = 0;
  bool fork_detect_available_ = false;
};

class OperatingSystemSource final : public EntropySource {
 public:
  // EntropySource
  void seed(std::uint8_t out[kSeedLen]) override { CRYPTO_sysrand_for_seed(out); }
  bool extra_entropy(std::uint8_t out[kSeedLen]) override {
    // Prefers RNDR so that the extra input comes from a different place than the seed, which the
    // system supplies.
    if (rndr_available()) {
      rndr_fill(out, kSeedLen);
    } else {
      CRYPTO_sysrand_for_seed(out);
    }
    return true;
  }
  bool prediction_resistance(std::uint8_t*) override { return false; }
  void wipe() override {}
};

}  // namespace

SeedDrbg::SeedDrbg(CollectorFactory make_collector) : make_collector_(make_collector) {
  // Read before the collector runs, so a fork or snapshot during collection shows as a changed
  // number at the next generate.
  if (!ube_generation(&fork_generation_)) {
    fork_generation_ = 0;
  }
  collector_ = make_collector_();
  std::uint8_t seed_material[kSeedLen];
  read_collector(seed_material);
  check(CTR_DRBG_init(&drbg_, seed_material, nullptr, 0), "seed generator instantiation failed");
  OPENSSL_cleanse(seed_material, sizeof seed_material);
}

SeedDrbg::~SeedDrbg() { OPENSSL_cleanse(&drbg_, sizeof drbg_); }

// A missing collector and a short read both count as a failed attempt. Attempts 1 and 2 each end
// with a new collector; attempt 3 ends the process before another is made. A collector that works
// is kept for later reseeds.
void SeedDrbg::read_collector(std::uint8_t out[kSeedLen]) {
  for (int attempt = 1;; ++attempt) {
    if (collector_ != nullptr && collector_->read(out, kSeedLen) == static_cast<long>(kSeedLen)) {
      return;
    }
    if (attempt == kCollectorTries) {
      fail("the CPU-jitter entropy collector failed three times");
    }
    collector_.reset();
    collector_ = make_collector_();
  }
}

// Takes no lock itself; the caller holds seed_drbg_lock, as the DRBG state and the collector are
// shared by all nodes.
void SeedDrbg::generate(std::uint8_t out[kSeedLen]) {
  std::uint64_t generation;
  const bool forked = ube_generation(&generation) && generation != fork_generation_;
  if (forked) {
    fork_generation_ = generation;
  }
  if (forked || drbg_.reseed_counter > kSeedDrbgReseedInterval) {
    std::uint8_t seed_material[kSeedLen];
    read_collector(seed_material);
    check(CTR_DRBG_reseed(&drbg_, seed_material, nullptr, 0), "seed generator reseed failed");
    OPENSSL_cleanse(seed_material, sizeof seed_material);
  }
  check(CTR_DRBG_generate(&drbg_, out, kSeedLen, nullptr, 0), "seed generator generate failed");
}

void SeedDrbg::reseed_from_os_if_available() {
  std::uint8_t seed_material[kSeedLen];
  CRYPTO_sysrand_if_available(seed_material, sizeof seed_material);
  CTR_DRBG_reseed(&drbg_, seed_material, nullptr, 0);
}

std::unique_ptr<EntropySource> make_entropy_source() {
  if (CRYPTO_sysgenid_supported() == 1) {
    return std::make_unique<OperatingSystemSource>();
  }
  return std::make_unique<TreeNode>();
}

// A plain write without a lock. The pointer is read once, when the seed DRBG is created, so a
// later change has no effect on it.
void set_seed_collector_factory(CollectorFactory make_collector) { seed_collector_factory = make_collector; }

}  // namespace qiz::lc::rand
