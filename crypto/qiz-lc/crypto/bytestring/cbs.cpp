// Span reads. Spans never queue errors; their callers add their own.
#include <cstring>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/mem.h>

// The span only borrows the bytes, which must outlive it and the spans cut from it.
void CBS_init(CBS* cbs, const uint8_t* data, size_t len) {
  cbs->data = data;
  cbs->len = len;
}

const uint8_t* CBS_data(const CBS* cbs) { return cbs->data; }

size_t CBS_len(const CBS* cbs) { return cbs->len; }

// A request beyond the end leaves the span as it was; the readers below rely on this.
int CBS_skip(CBS* cbs, size_t len) {
  if (cbs->len < len) {
    return 0;
  }
  cbs->data += len;
  cbs->len -= len;
  return 1;
}

// The previous *out_ptr is freed, so it must be null or a heap pointer. An empty span succeeds
// with null and length 0.
int CBS_stow(const CBS* cbs, uint8_t** out_ptr, size_t* out_len) {
  OPENSSL_free(*out_ptr);
  *out_ptr = nullptr;
  *out_len = 0;
  if (cbs->len == 0) {
    return 1;
  }
  *out_ptr = static_cast<uint8_t*>(OPENSSL_memdup(cbs->data, cbs->len));
  if (*out_ptr == nullptr) {
    return 0;
  }
  *out_len = cbs->len;
  return 1;
}

int CBS_mem_equal(const CBS* cbs, const uint8_t* data, size_t len) {
  if (len != cbs->len) {
    return 0;
  }
  // CRYPTO_memcmp takes the same time wherever the bytes differ; only a length mismatch returns
  // early.
  return CRYPTO_memcmp(cbs->data, data, len) == 0;
}

int CBS_get_u8(CBS* cbs, uint8_t* out) {
  if (cbs->len == 0) {
    return 0;
  }
  *out = cbs->data[0];
  return CBS_skip(cbs, 1);
}

int CBS_get_bytes(CBS* cbs, CBS* out, size_t len) {
  // Saved before the skip moves cbs past these bytes.
  const uint8_t* start = cbs->data;
  if (!CBS_skip(cbs, len)) {
    return 0;
  }
  CBS_init(out, start, len);
  return 1;
}

int CBS_copy_bytes(CBS* cbs, uint8_t* out, size_t len) {
  const uint8_t* start = cbs->data;
  if (!CBS_skip(cbs, len)) {
    return 0;
  }
  // Avoids handing memcpy a null pointer from an empty span.
  if (len != 0) {
    std::memcpy(out, start, len);
  }
  return 1;
}
