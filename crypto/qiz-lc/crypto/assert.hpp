// Internal invariants that correct callers cannot break stay checked in every
// build: a failed one prints its text and aborts the process.
#pragma once

#define QIZ_LC_ASSERT(condition)                                           \
  ((condition) ? static_cast<void>(0)                                      \
               : ::qiz::lc::assertion_failed(#condition, __FILE__, __LINE__))

namespace qiz::lc {

[[noreturn]] void assertion_failed(const char* text, const char* file, int line);

}  // namespace qiz::lc
