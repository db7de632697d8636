// Scripts the calling thread's random bytes for one scope: RAND_bytes and
// RAND_bytes_with_additional_data hand out the script in order and record
// each call. A test that draws past the end of the script ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "crypto/testing/seams/scripted_source.hpp"
#include "crypto/testing/hex.hpp"

namespace kelvo::crypto::testing {

class ScopedScriptedRandom {
 public:
  explicit ScopedScriptedRandom(Bytes script) {
    source_.script = std::move(script);
    previous_ = qiz::lc::rand::set_thread_scripted_source(&source_);
  }
  ~ScopedScriptedRandom() { qiz::lc::rand::set_thread_scripted_source(previous_); }
  ScopedScriptedRandom(const ScopedScriptedRandom&) = delete;
  ScopedScriptedRandom& operator=(const ScopedScriptedRandom&) = delete;

  std::size_t calls() const { return source_.lengths.size(); }
  const auto& lengths() const { return source_.lengths; }
  // Per call: the 32 bytes of additional data, or empty for RAND_bytes.
  const auto& additional() const { return source_.additional; }
  std::size_t remaining() const { return source_.script.size() - source_.consumed; }

 private:
  qiz::lc::rand::ScriptedSource source_;
  qiz::lc::rand::ScriptedSource* previous_;
};

}  // namespace kelvo::crypto::testing
