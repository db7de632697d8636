// The back ends a test drives through the capability word: the portable
// path alone, the vector path alone where the machine has one, and the two
// alternating call by call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace mlkem_testing {

class PathSchedule {
 public:
  PathSchedule(std::string name, std::vector<std::uint32_t> words) : name_(std::move(name)), words_(std::move(words)) {}

  // Runs one call under the next word of the schedule.
  template <typename F>
  decltype(auto) call(F&& f) {
    kelvo::crypto::testing::ScopedArmcap word(words_[next_++ % words_.size()]);
    return f();
  }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<std::uint32_t> words_;
  std::size_t next_ = 0;
};

inline std::uint32_t vector_word() { return OPENSSL_armcap & qiz::lc::cpucap::kAdvancedSimd; }

inline std::vector<PathSchedule> path_schedules() {
  std::vector<PathSchedule> schedules = {PathSchedule("portable", {0})};
  if (const std::uint32_t simd = vector_word(); simd != 0) {
    schedules.emplace_back("vector", std::vector<std::uint32_t>{simd});
    schedules.emplace_back("mixed", std::vector<std::uint32_t>{0, simd});
    schedules.emplace_back("mixed the other way", std::vector<std::uint32_t>{simd, 0});
  }
  return schedules;
}

}  // namespace mlkem_testing
