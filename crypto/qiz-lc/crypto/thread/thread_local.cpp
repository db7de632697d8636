// Per-thread slots on one platform key. The destructor table is process-wide:
// a slot keeps the destructor of its last store, applied to every thread's
// value in that slot when the thread exits.
#include <cstdlib>

#include <qiz-lc/thread.h>

namespace {

using Slots = void*[NUM_OPENSSL_THREAD_LOCALS];

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t key;
bool key_created = false;

pthread_mutex_t destructors_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local_destructor_t destructors[NUM_OPENSSL_THREAD_LOCALS];

void run_destructors(void* arg) {
  auto* slots = static_cast<void**>(arg);
  if (pthread_mutex_lock(&destructors_lock) != 0) {
    return;
  }
  thread_local_destructor_t copy[NUM_OPENSSL_THREAD_LOCALS];
  for (int i = 0; i < NUM_OPENSSL_THREAD_LOCALS; ++i) {
    copy[i] = destructors[i];
  }
  pthread_mutex_unlock(&destructors_lock);
  for (int i = 0; i < NUM_OPENSSL_THREAD_LOCALS; ++i) {
    if (copy[i] != nullptr) {
      copy[i](slots[i]);
    }
  }
  std::free(slots);
}

void create_key() { key_created = pthread_key_create(&key, run_destructors) == 0; }

bool key_ready() { return pthread_once(&key_once, create_key) == 0 && key_created; }

bool valid(thread_local_data_t index) {
  return static_cast<int>(index) >= 0 && index < NUM_OPENSSL_THREAD_LOCALS;
}

}  // namespace

void* CRYPTO_get_thread_local(thread_local_data_t index) {
  if (!valid(index) || !key_ready()) {
    return nullptr;
  }
  auto* slots = static_cast<void**>(pthread_getspecific(key));
  return slots == nullptr ? nullptr : slots[index];
}

int CRYPTO_set_thread_local(thread_local_data_t index, void* value,
                            thread_local_destructor_t destructor) {
  auto refuse = [&] {
    destructor(value);
    return 0;
  };
  if (!valid(index) || !key_ready()) {
    return refuse();
  }
  auto* slots = static_cast<void**>(pthread_getspecific(key));
  if (slots == nullptr) {
    slots = static_cast<void**>(std::calloc(1, sizeof(Slots)));
    if (slots == nullptr) {
      return refuse();
    }
    if (pthread_setspecific(key, slots) != 0) {
      std::free(slots);
      return refuse();
    }
  }
  if (pthread_mutex_lock(&destructors_lock) != 0) {
    return refuse();
  }
  destructors[index] = destructor;
  pthread_mutex_unlock(&destructors_lock);
  slots[index] = value;
  return 1;
}
