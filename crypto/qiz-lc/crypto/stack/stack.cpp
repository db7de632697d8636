#include <cstring>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>
#include <qiz-lc/stack.h>

#include "crypto/qiz-lc/crypto/stack/internal.hpp"

namespace {

constexpr size_t kInitialCapacity = 4;
// Counts must fit the int indexes of callers.
constexpr size_t kMaxCountBeforeInsert = 0x7ffffffe;

}  // namespace

OPENSSL_STACK* OPENSSL_sk_new(OPENSSL_sk_cmp_func comp) {
  auto* sk = static_cast<OPENSSL_STACK*>(OPENSSL_zalloc(sizeof(OPENSSL_STACK)));
  if (sk == nullptr) {
    return nullptr;
  }
  sk->data = static_cast<void**>(OPENSSL_calloc(kInitialCapacity, sizeof(void*)));
  if (sk->data == nullptr) {
    OPENSSL_free(sk);
    return nullptr;
  }
  sk->comp = comp;
  sk->num_alloc = kInitialCapacity;
  return sk;
}

OPENSSL_STACK* OPENSSL_sk_new_null() { return OPENSSL_sk_new(nullptr); }

size_t OPENSSL_sk_num(const OPENSSL_STACK* sk) { return sk == nullptr ? 0 : sk->num; }

void* OPENSSL_sk_value(const OPENSSL_STACK* sk, size_t i) {
  if (sk == nullptr || i >= sk->num) {
    return nullptr;
  }
  return sk->data[i];
}

size_t OPENSSL_sk_insert(OPENSSL_STACK* sk, void* p, size_t where) {
  if (sk == nullptr) {
    return 0;
  }
  if (sk->num > kMaxCountBeforeInsert) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return 0;
  }
  // Grow before the array is full, so that capacity always exceeds the count.
  if (sk->num_alloc <= sk->num + 1) {
    size_t capacity = sk->num_alloc * 2;
    if (capacity / 2 != sk->num_alloc) {
      capacity = sk->num_alloc + 1;
    }
    if (capacity > SIZE_MAX / sizeof(void*)) {
      return 0;
    }
    auto* grown = static_cast<void**>(OPENSSL_realloc(sk->data, capacity * sizeof(void*)));
    if (grown == nullptr) {
      return 0;
    }
    sk->data = grown;
    sk->num_alloc = capacity;
  }
  if (where < sk->num) {
    std::memmove(&sk->data[where + 1], &sk->data[where], (sk->num - where) * sizeof(void*));
    sk->data[where] = p;
  } else {
    sk->data[sk->num] = p;
  }
  sk->sorted = 0;
  sk->num++;
  return sk->num;
}

size_t OPENSSL_sk_push(OPENSSL_STACK* sk, void* p) { return OPENSSL_sk_insert(sk, p, sk->num); }

OPENSSL_STACK* OPENSSL_sk_dup(const OPENSSL_STACK* sk) {
  if (sk == nullptr) {
    return nullptr;
  }
  auto* copy = static_cast<OPENSSL_STACK*>(OPENSSL_zalloc(sizeof(OPENSSL_STACK)));
  if (copy == nullptr) {
    return nullptr;
  }
  copy->data = static_cast<void**>(OPENSSL_memdup(sk->data, sizeof(void*) * sk->num_alloc));
  if (copy->data == nullptr) {
    OPENSSL_free(copy);
    return nullptr;
  }
  copy->num = sk->num;
  copy->sorted = sk->sorted;
  copy->num_alloc = sk->num_alloc;
  copy->comp = sk->comp;
  return copy;
}

void OPENSSL_sk_free(OPENSSL_STACK* sk) {
  if (sk == nullptr) {
    return;
  }
  OPENSSL_free(sk->data);
  OPENSSL_free(sk);
}

void OPENSSL_sk_pop_free_ex(OPENSSL_STACK* sk, OPENSSL_sk_call_free_func call_free_func,
                            OPENSSL_sk_free_func free_func) {
  if (sk == nullptr) {
    return;
  }
  for (size_t i = 0; i < sk->num; ++i) {
    if (sk->data[i] != nullptr) {
      call_free_func(free_func, sk->data[i]);
    }
  }
  OPENSSL_sk_free(sk);
}
