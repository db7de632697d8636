/*
 * Formats into a malloc'd string, first into a 64-byte buffer and, if that is too small, again
 * after a realloc to the exact size vsnprintf reported.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <qiz-lc/mem.h>

namespace {

constexpr std::size_t kFirstGuess = 64;

int format_into(char* buf, std::size_t size, const char* format, va_list args) {
  // vsnprintf uses up the list it is given, so a copy keeps args usable for a second pass.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(buf, size, format, copy);
  va_end(copy);
  return n;
}

int fail(char** out, char* held) {
  std::free(held);
  *out = nullptr;
  errno = ENOMEM;
  return -1;
}

}  // namespace

int OPENSSL_vasprintf_system(char** out, const char* format, va_list args) {
  auto* buf = static_cast<char*>(std::malloc(kFirstGuess));
  if (buf == nullptr) {
    return fail(out, nullptr);
  }
  const int first = format_into(buf, kFirstGuess, format, args);
  if (first < 0) {
    return fail(out, buf);
  }
  if (static_cast<std::size_t>(first) < kFirstGuess) {
    *out = buf;
    return first;
  }
  const std::size_t size = static_cast<std::size_t>(first) + 1;
  auto* larger = static_cast<char*>(std::realloc(buf, size));
  if (larger == nullptr) {
    // A failed realloc leaves buf allocated, so it still has to be freed.
    return fail(out, buf);
  }
  const int second = format_into(larger, size, format, args);
  if (second < 0 || static_cast<std::size_t>(second) >= size) {
    return fail(out, larger);
  }
  *out = larger;
  return second;
}
