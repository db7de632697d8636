// Marks a value derived from secrets as public. In a build for constant-time
// validation (QIZ_LC_CONSTANT_TIME_VALIDATION, run under valgrind's memcheck
// with secrets marked undefined) it tells memcheck the bytes are defined;
// otherwise it does nothing. Only results that are public by design, such
// as whether a tag matched, are declassified.
#pragma once

#include <cstddef>

#if defined(QIZ_LC_CONSTANT_TIME_VALIDATION)
#include <valgrind/memcheck.h>
#endif

namespace qiz::lc {

inline void declassify(const void* bytes, std::size_t len) {
#if defined(QIZ_LC_CONSTANT_TIME_VALIDATION)
  VALGRIND_MAKE_MEM_DEFINED(bytes, len);
#else
  (void)bytes;
  (void)len;
#endif
}

}  // namespace qiz::lc
