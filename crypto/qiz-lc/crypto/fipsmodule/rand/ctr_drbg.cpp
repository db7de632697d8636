#include "crypto/qiz-lc/crypto/fipsmodule/rand/ctr_drbg.hpp"

#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cipher/gcm.hpp"

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kBlockLen = 16;
constexpr std::size_t kPieceLen = 8192;
constexpr uint64_t kMaxReseedCounter = uint64_t{1} << 48;
// A request up to this long and the update after it take their key stream
// from one counter-mode call: one batch of the portable cipher.
constexpr std::size_t kShortRequest = 5 * kBlockLen;

void add_to_counter(uint8_t v[16], uint32_t n) { qiz::lc::store_be(v + 12, qiz::lc::load_be<uint32_t>(v + 12) + n); }

void set_key(CTR_DRBG_STATE* drbg, const uint8_t key[kKeyLen]) {
  drbg->ctr = qiz::lc::gcm::aes_ctr_set_key(&drbg->ks, nullptr, &drbg->block, key, kKeyLen);
}

bool overlaps(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  return a_len != 0 && b_len != 0 && a < b + b_len && b < a + a_len;
}

// Updates the state with the entropy XORed with `extra` (personalisation or
// additional input); false when `extra` is too long or overlaps the entropy.
bool update_with_seed(CTR_DRBG_STATE* drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN], const uint8_t* extra,
                      size_t extra_len) {
  if (extra_len > CTR_DRBG_ENTROPY_LEN || overlaps(entropy, CTR_DRBG_ENTROPY_LEN, extra, extra_len)) return false;
  uint8_t seed_material[CTR_DRBG_ENTROPY_LEN];
  std::memcpy(seed_material, entropy, CTR_DRBG_ENTROPY_LEN);
  for (size_t i = 0; i < extra_len; ++i) {
    seed_material[i] ^= extra[i];
  }
  CTR_DRBG_update(drbg, seed_material, sizeof seed_material);
  OPENSSL_cleanse(seed_material, sizeof seed_material);
  drbg->reseed_counter = 1;
  return true;
}

// The end of the update function: 48 bytes of key stream XOR data become
// the new key and V. The key stream is wiped.
void finish_update(CTR_DRBG_STATE* drbg, uint8_t stream[CTR_DRBG_ENTROPY_LEN], const uint8_t* data,
                   size_t data_len) {
  for (size_t i = 0; i < data_len; ++i) {
    stream[i] ^= data[i];
  }
  set_key(drbg, stream);
  std::memcpy(drbg->v, stream + kKeyLen, kBlockLen);
  OPENSSL_cleanse(stream, CTR_DRBG_ENTROPY_LEN);
}

}  // namespace

int CTR_DRBG_update(CTR_DRBG_STATE* drbg, const uint8_t* data, size_t data_len) {
  // Counter mode over zeros from V + 1: the three blocks in one call.
  uint8_t stream[CTR_DRBG_ENTROPY_LEN] = {};
  add_to_counter(drbg->v, 1);
  drbg->ctr(stream, stream, CTR_DRBG_ENTROPY_LEN / kBlockLen, &drbg->ks, drbg->v);
  finish_update(drbg, stream, data, data_len);
  return 1;
}


int CTR_DRBG_init(CTR_DRBG_STATE* drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN], const uint8_t* personalization,
                  size_t personalization_len) {
  if (personalization_len > CTR_DRBG_ENTROPY_LEN ||
      overlaps(entropy, CTR_DRBG_ENTROPY_LEN, personalization, personalization_len)) {
    return 0;
  }
  const uint8_t zero_key[kKeyLen] = {};
  set_key(drbg, zero_key);
  std::memset(drbg->v, 0, sizeof drbg->v);
  return update_with_seed(drbg, entropy, personalization, personalization_len) ? 1 : 0;
}

int CTR_DRBG_reseed(CTR_DRBG_STATE* drbg, const uint8_t entropy[CTR_DRBG_ENTROPY_LEN], const uint8_t* additional_data,
                    size_t additional_data_len) {
  return update_with_seed(drbg, entropy, additional_data, additional_data_len) ? 1 : 0;
}

int CTR_DRBG_generate(CTR_DRBG_STATE* drbg, uint8_t* out, size_t out_len, const uint8_t* additional_data,
                      size_t additional_data_len) {
  if (out_len > CTR_DRBG_MAX_GENERATE_LENGTH || drbg->reseed_counter > kMaxReseedCounter ||
      additional_data_len > CTR_DRBG_ENTROPY_LEN) {
    return 0;
  }
  if (additional_data_len != 0) {
    CTR_DRBG_update(drbg, additional_data, additional_data_len);
  }
  if (out_len <= kShortRequest) {
    // The output blocks and the update's three follow one another.
    const size_t out_blocks = (out_len + kBlockLen - 1) / kBlockLen;
    uint8_t stream[kShortRequest + CTR_DRBG_ENTROPY_LEN] = {};
    add_to_counter(drbg->v, 1);
    drbg->ctr(stream, stream, out_blocks + CTR_DRBG_ENTROPY_LEN / kBlockLen, &drbg->ks, drbg->v);
    if (out_len != 0) {
      std::memcpy(out, stream, out_len);
    }
    finish_update(drbg, stream + kBlockLen * out_blocks, additional_data, additional_data_len);
    OPENSSL_cleanse(stream, sizeof stream);
    ++drbg->reseed_counter;
    return 1;
  }
  // Counter mode over zeros is the keystream; each block's counter is one
  // more than the last block's.
  while (out_len >= kBlockLen) {
    const size_t todo = out_len - out_len % kBlockLen < kPieceLen ? out_len - out_len % kBlockLen : kPieceLen;
    const size_t blocks = todo / kBlockLen;
    std::memset(out, 0, todo);
    add_to_counter(drbg->v, 1);
    drbg->ctr(out, out, blocks, &drbg->ks, drbg->v);
    add_to_counter(drbg->v, static_cast<uint32_t>(blocks - 1));
    out += todo;
    out_len -= todo;
  }
  if (out_len != 0) {
    uint8_t block[kBlockLen];
    add_to_counter(drbg->v, 1);
    drbg->block(drbg->v, block, &drbg->ks);
    std::memcpy(out, block, out_len);
    OPENSSL_cleanse(block, sizeof block);
  }
  CTR_DRBG_update(drbg, additional_data, additional_data_len);
  ++drbg->reseed_counter;
  return 1;
}
