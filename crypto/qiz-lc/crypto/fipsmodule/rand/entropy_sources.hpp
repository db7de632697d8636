// Where a thread's generator gets its seeds. Without a VM-generation device
// a "tree": a per-thread node DRBG seeded from one process-wide seed DRBG,
// which the CPU-jitter collector seeds. With the device, the operating
// system directly. Every failure ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/ctr_drbg.hpp"
#include "crypto/qiz-lc/crypto/jitter/collector.hpp"

namespace qiz::lc::rand {

inline constexpr std::size_t kSeedLen = CTR_DRBG_ENTROPY_LEN;
inline constexpr std::size_t kPredictionResistanceLen = 32;

class EntropySource {
 public:
  virtual ~EntropySource() = default;
  virtual void seed(std::uint8_t out[kSeedLen]) = 0;
  // false when the source has none to give.
  virtual bool extra_entropy(std::uint8_t out[kSeedLen]) = 0;
  virtual bool prediction_resistance(std::uint8_t out[kPredictionResistanceLen]) = 0;
  // At process exit: leave nothing behind that predicts earlier output.
  virtual void wipe() = 0;
};

// The kind the machine calls for.
std::unique_ptr<EntropySource> make_entropy_source();

using CollectorFactory = std::unique_ptr<jitter::EntropyCollector> (*)();

// Test seam: the collectors the process-wide seed DRBG is seeded from. Only
// before the process's first request. Production code never sets it.
void set_seed_collector_factory(CollectorFactory make_collector);

// The seed DRBG: seeded from a collector, reseeded every 0x1000000 requests
// and after a fork or snapshot. A collector read is tried three times, with a
// new collector after each failure; the third failure ends the process.
class SeedDrbg {
 public:
  explicit SeedDrbg(CollectorFactory make_collector);
  ~SeedDrbg();
  SeedDrbg(const SeedDrbg&) = delete;
  SeedDrbg& operator=(const SeedDrbg&) = delete;

  void generate(std::uint8_t out[kSeedLen]);
  void reseed_from_os_if_available();

 private:
  void read_collector(std::uint8_t out[kSeedLen]);

  CollectorFactory make_collector_;
  std::unique_ptr<jitter::EntropyCollector> collector_;
  CTR_DRBG_STATE drbg_;
  std::uint64_t fork_generation_ = 0;
};

}  // namespace qiz::lc::rand
