#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/err/internal.hpp"

namespace qiz::lc::err {
namespace {

void clear_record(Record& record) {
  std::free(record.data);
  record = Record{};
}

void free_state(void* value) {
  auto* state = static_cast<State*>(value);
  if (state == nullptr) {
    return;
  }
  for (Record& record : state->errors) {
    clear_record(record);
  }
  std::free(state);
}

}  // namespace

State* thread_state() {
  if (auto* state = static_cast<State*>(CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_ERR))) {
    return state;
  }
  // The system allocator: the library's own reports its failures here.
  auto* state = static_cast<State*>(std::calloc(1, sizeof(State)));
  if (state == nullptr) {
    return nullptr;
  }
  if (!CRYPTO_set_thread_local(OPENSSL_THREAD_LOCAL_ERR, state, free_state)) {
    return nullptr;
  }
  return state;
}

}  // namespace qiz::lc::err

using qiz::lc::err::kQueueSize;

void ERR_put_error(int library, int /*unused*/, int reason, const char* file, unsigned line) {
  if (library == ERR_LIB_SYS && reason == 0) {
    reason = errno;
  }
  auto* state = qiz::lc::err::thread_state();
  if (state == nullptr) {
    return;
  }
  state->top = (state->top + 1) % kQueueSize;
  if (state->top == state->bottom) {
    state->bottom = (state->bottom + 1) % kQueueSize;
  }
  auto& record = state->errors[state->top];
  qiz::lc::err::clear_record(record);
  record.file = file;
  record.line = static_cast<std::uint16_t>(line);
  record.packed = ERR_PACK(library, reason);
}

void ERR_add_error_dataf(const char* format, ...) {
  char* text = nullptr;
  va_list args;
  va_start(args, format);
  const int n = OPENSSL_vasprintf_system(&text, format, args);
  va_end(args);
  if (n < 0) {
    return;
  }
  auto* state = qiz::lc::err::thread_state();
  if (state == nullptr || state->top == state->bottom) {
    std::free(text);
    return;
  }
  auto& record = state->errors[state->top];
  std::free(record.data);
  record.data = text;
}

uint32_t ERR_peek_error() {
  auto* state = qiz::lc::err::thread_state();
  if (state == nullptr || state->top == state->bottom) {
    return 0;
  }
  return state->errors[(state->bottom + 1) % kQueueSize].packed;
}

uint32_t ERR_peek_last_error() {
  auto* state = qiz::lc::err::thread_state();
  if (state == nullptr || state->top == state->bottom) {
    return 0;
  }
  return state->errors[state->top].packed;
}

void ERR_clear_error() {
  auto* state = qiz::lc::err::thread_state();
  if (state == nullptr) {
    return;
  }
  for (auto& record : state->errors) {
    qiz::lc::err::clear_record(record);
  }
  state->top = 0;
  state->bottom = 0;
}
