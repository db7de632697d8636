// Marking values secret (undefined for memcheck) or public again.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>

namespace qiz_lc_constant_time {

template <typename T>
void secret(T& value) {
  VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}

inline void secret_bytes(const void* bytes, std::size_t len) {
  VALGRIND_MAKE_MEM_UNDEFINED(bytes, len);
}

template <typename T>
void public_now(T& value) {
  VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
}

// One area's checks each: they run the routines on secret operands.
void check_bn();
void check_curve25519();
void check_dh();
void check_dsa();
void check_ec();
void check_mldsa();
void check_mlkem();
void check_rsa();

}  // namespace qiz_lc_constant_time
