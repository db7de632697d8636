// The per-thread error queue's state, shared with white-box tests.
#pragma once

#include <cstdint>

namespace qiz::lc::err {

struct Record {
  const char* file;  // static text, never freed
  char* data;        // attached text from libc's allocator, owned
  std::uint32_t packed;
  std::uint16_t line;
};

// A ring: empty when top == bottom, so it holds at most 15 records.
constexpr unsigned kQueueSize = 16;

struct State {
  Record errors[kQueueSize];
  unsigned top;     // the newest record
  unsigned bottom;  // just before the oldest record
};

// The calling thread's queue, created on first use; null when it cannot be.
State* thread_state();

}  // namespace qiz::lc::err
