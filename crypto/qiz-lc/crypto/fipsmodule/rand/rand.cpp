// RAND_bytes: one CTR_DRBG per thread in thread-local slot 5, reseeded every
// 4096 generate calls and after a fork or snapshot (on every call when those
// cannot be detected). At process exit every thread's state is wiped under
// its lock, which then stays held; a request after that waits while the
// process ends, and never draws from a wiped state. Only the thread running
// the exit itself, whose exit that wait would hold up for ever, fails
// instead.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <qiz-lc/mem.h>
#include <qiz-lc/rand.h>
#include <qiz-lc/thread.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/fatal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/ctr_drbg.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/entropy_sources.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/rand_internal.hpp"
#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace qiz::lc::rand {

namespace {

struct ThreadState {
  CTR_DRBG_STATE drbg;
  std::uint64_t calls_since_seed = 0;
  std::uint64_t reseeds = 0;
  std::uint64_t fork_generation = 0;
  std::unique_ptr<EntropySource> source;
  ThreadState* next = nullptr;
  ThreadState* previous = nullptr;
  std::shared_mutex lock;
};

std::mutex states_lock;
ThreadState* states = nullptr;
std::atomic<bool> exiting = false;

constexpr char kLateRequest[] = "request after the exit-time wipe";

void wipe_all_states() {
  mark_exiting_thread();
  std::lock_guard guard(states_lock);
  if (exiting) {
    return;
  }
  exiting = true;
  for (ThreadState* state = states; state != nullptr; state = state->next) {
    state->lock.lock();  // never released
    OPENSSL_cleanse(&state->drbg, sizeof state->drbg);
  }
  for (ThreadState* state = states; state != nullptr; state = state->next) {
    state->source->wipe();
  }
}

void free_thread_state(void* value) {
  auto* state = static_cast<ThreadState*>(value);
  std::lock_guard guard(states_lock);
  if (exiting) {
    return;
  }
  if (state->previous != nullptr) {
    state->previous->next = state->next;
  } else {
    states = state->next;
  }
  if (state->next != nullptr) {
    state->next->previous = state->previous;
  }
  OPENSSL_cleanse(&state->drbg, sizeof state->drbg);
  delete state;
}

ThreadState* new_thread_state() {
  static std::once_flag exit_handler_once;
  std::call_once(exit_handler_once, [] { std::atexit(wipe_all_states); });
  auto* state = new ThreadState;
  state->source = make_entropy_source();
  std::uint8_t seed[kSeedLen];
  std::uint8_t personalization[kSeedLen];
  state->source->seed(seed);
  const bool personalized = state->source->extra_entropy(personalization);
  check(CTR_DRBG_init(&state->drbg, seed, personalization, personalized ? kSeedLen : 0), "instantiation failed");
  OPENSSL_cleanse(seed, sizeof seed);
  OPENSSL_cleanse(personalization, sizeof personalization);
  if (CRYPTO_get_ube_generation_number(&state->fork_generation) != 1) {
    state->fork_generation = 0;
  }
  bool late = false;
  {
    std::lock_guard guard(states_lock);
    late = exiting;
    if (!late) {
      state->next = states;
      if (states != nullptr) {
        states->previous = state;
      }
      states = state;
    }
  }
  if (late) {
    // Unlisted, so the wipe never saw it; nothing may be drawn from it.
    OPENSSL_cleanse(&state->drbg, sizeof state->drbg);
    refuse_late_request(kLateRequest);
  }
  if (CRYPTO_set_thread_local(OPENSSL_THREAD_LOCAL_RAND, state, free_thread_state) != 1) {
    fail("no thread-local slot");
  }
  return state;
}

// Called with the state lock released, so a slow seed source holds no lock;
// returns with it held for reading.
void reseed(ThreadState* state) {
  std::uint8_t seed[kSeedLen];
  std::uint8_t additional[kSeedLen];
  state->source->seed(seed);
  const bool extra = state->source->extra_entropy(additional);
  state->lock.lock_shared();
  check(CTR_DRBG_reseed(&state->drbg, seed, additional, extra ? kSeedLen : 0), "reseed failed");
  OPENSSL_cleanse(seed, sizeof seed);
  OPENSSL_cleanse(additional, sizeof additional);
  state->calls_since_seed = 0;
  ++state->reseeds;
}

}  // namespace

void rand_bytes_private(std::uint8_t* out, std::size_t len, const std::uint8_t* user_additional) {
  if (out == nullptr) {
    fail("no output buffer");
  }
  auto* state = static_cast<ThreadState*>(CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_RAND));
  bool must_reseed = false;
  if (state == nullptr) {
    state = new_thread_state();
  } else {
    std::uint64_t generation;
    if (CRYPTO_get_ube_generation_number(&generation) != 1) {
      must_reseed = true;
    } else if (generation != state->fork_generation) {
      must_reseed = true;
      state->fork_generation = generation;
    }
  }

  // A request that comes after the wipe has begun; one already past this
  // point waits on the state lock the wipe holds for good.
  if (exiting) {
    refuse_late_request(kLateRequest);
  }

  std::uint8_t additional[kPredictionResistanceLen] = {};
  bool have_additional = state->source->prediction_resistance(additional);
  if (user_additional != nullptr) {
    for (std::size_t i = 0; i < sizeof additional; ++i) {
      additional[i] ^= user_additional[i];
    }
    have_additional = true;
  }

  state->lock.lock_shared();
  for (bool first = true; len > 0; first = false) {
    const std::size_t piece = len < kMaxRequestPiece ? len : kMaxRequestPiece;
    if ((first && must_reseed) || state->calls_since_seed + 1 > kReseedInterval) {
      // The seed source may be slow; the state lock is not held meanwhile.
      state->lock.unlock_shared();
      reseed(state);
    }
    const bool with_additional = first && have_additional;
    check(CTR_DRBG_generate(&state->drbg, out, piece, with_additional ? additional : nullptr,
                            with_additional ? sizeof additional : 0),
          "generate failed");
    ++state->calls_since_seed;
    out += piece;
    len -= piece;
  }
  OPENSSL_cleanse(additional, sizeof additional);
  std::uint64_t generation;
  if (CRYPTO_get_ube_generation_number(&generation) == 1 && generation != state->fork_generation) {
    fail("fork or snapshot during a request");
  }
  state->lock.unlock_shared();
}

constinit thread_local BytesOverride thread_bytes_override = nullptr;

std::optional<ThreadCounters> thread_counters() {
  const auto* state = static_cast<const ThreadState*>(CRYPTO_get_thread_local(OPENSSL_THREAD_LOCAL_RAND));
  if (state == nullptr) {
    return std::nullopt;
  }
  return ThreadCounters{state->calls_since_seed, state->reseeds};
}

}  // namespace qiz::lc::rand

int RAND_bytes(uint8_t* out, size_t len) {
  if (auto take = qiz::lc::rand::thread_bytes_override; take != nullptr) {
    take(out, len, nullptr);
    return 1;
  }
  if (len != 0) {
    qiz::lc::rand::rand_bytes_private(out, len, nullptr);
  }
  return 1;
}

int RAND_bytes_with_additional_data(uint8_t* out, size_t len, const uint8_t additional[32]) {
  if (additional == nullptr) {
    qiz::lc::rand::fail("no additional data");
  }
  if (auto take = qiz::lc::rand::thread_bytes_override; take != nullptr) {
    take(out, len, additional);
    return 1;
  }
  if (len != 0) {
    qiz::lc::rand::rand_bytes_private(out, len, additional);
  }
  return 1;
}

int FIPS_mode(void) { return 0; }
