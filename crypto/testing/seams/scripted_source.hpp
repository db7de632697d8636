// Scripted random bytes for one thread: while a source is installed,
// RAND_bytes and RAND_bytes_with_additional_data hand out its script in order
// instead of generator output, and record each call. Running past the end of
// the script ends the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/rand_internal.hpp"

namespace qiz::lc::rand {

struct ScriptedSource {
  std::vector<std::uint8_t> script;
  std::size_t consumed = 0;
  std::vector<std::size_t> lengths;  // one entry per call
  std::vector<std::optional<std::array<std::uint8_t, kAdditionalDataLen>>> additional;  // per call
};

// Installs source for the calling thread (null removes it); returns the one
// it replaces.
ScriptedSource* set_thread_scripted_source(ScriptedSource* source);

}  // namespace qiz::lc::rand
