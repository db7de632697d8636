// MD5 (RFC 1321): initial value, buffering and the little-endian padding.
#include <qiz-lc/md5.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/merkle_damgard.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/md5/internal.hpp"

namespace {

auto blocks_of(MD5_CTX* md5) {
  return [md5](const uint8_t* data, size_t count) { qiz::lc::md5::md5_block_data_order(md5->h, data, count); };
}

}  // namespace

int MD5_Init(MD5_CTX* md5) {
  *md5 = MD5_CTX{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, 0, {}, 0};
  return 1;
}

int MD5_Update(MD5_CTX* md5, const void* data, size_t len) {
  qiz::lc::md::update(md5->Nl, md5->Nh, md5->data, md5->num, data, len, blocks_of(md5));
  return 1;
}

int MD5_Final(uint8_t out[MD5_DIGEST_LENGTH], MD5_CTX* md5) {
  qiz::lc::md::finish<qiz::lc::md::LengthOrder::kLittleEndian>(md5->Nl, md5->Nh, md5->data, md5->num, blocks_of(md5));
  for (const uint32_t word : md5->h) {
    qiz::lc::store_le(out, word);
    out += sizeof word;
  }
  return 1;
}

int MD5_Init_from_state(MD5_CTX* md5, const uint8_t h[MD5_DIGEST_LENGTH], uint64_t n) {
  return qiz::lc::md::import_state(*md5, h, n, MD5_CBLOCK);
}

int MD5_get_state(MD5_CTX* md5, uint8_t out_h[MD5_DIGEST_LENGTH], uint64_t* out_n) {
  return qiz::lc::md::export_state(*md5, out_h, out_n, MD5_CBLOCK);
}
