// The builder: a growable or fixed buffer with nested children whose length
// octets are written when they close.
#include <cstring>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/bytestring/internal.hpp"

namespace qiz::lc::bytestring {
namespace {

// Element contents above this cannot be given a length.
constexpr size_t kMaxContentLength = 0xfffffffe;

// Children have no storage of their own and write into the root's buffer. A child that its parent
// has closed has a null base, so a null result means the builder can no longer be used.
cbb_buffer_st* buffer_of(const CBB* cbb) {
  return cbb->is_child ? cbb->u.child.base : const_cast<cbb_buffer_st*>(&cbb->u.base);
}

// Room for n more bytes; the caller advances len.
uint8_t* reserve(cbb_buffer_st* base, size_t n) {
  if (n > SIZE_MAX - base->len) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    base->error = 1;
    return nullptr;
  }
  const size_t needed = base->len + n;
  if (needed > base->cap) {
    // A fixed buffer belongs to the caller and cannot be moved. Running out of room sets the error
    // flag, which makes later writes fail too.
    if (!base->can_resize) {
      OPENSSL_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
      base->error = 1;
      return nullptr;
    }
    // Doubling keeps repeated small appends cheap. If it wraps around or is still too small, the
    // exact need is used: capacity 0 with 1 byte wanted gives 1, and 16 full bytes with 40 more
    // wanted give 56.
    size_t capacity = base->cap * 2;
    if (capacity < base->cap || capacity < needed) {
      capacity = needed;
    }
    auto* grown = static_cast<uint8_t*>(OPENSSL_realloc(base->buf, capacity));
    if (grown == nullptr) {
      base->error = 1;
      return nullptr;
    }
    base->buf = grown;
    base->cap = capacity;
  }
  // The pointer holds only until the next growth, since reallocation may move the buffer.
  return base->buf + base->len;
}

// Lengths up to 0x7f fit in the first octet. Above that the first octet holds a count and the
// length follows: 0x80 needs 1 more octet, 0x100 needs 2.
size_t length_octets_beyond_first(size_t len) {
  if (len > 0xffffff) {
    return 4;
  }
  if (len > 0xffff) {
    return 3;
  }
  if (len > 0xff) {
    return 2;
  }
  return len > 0x7f ? 1 : 0;
}

// Writes the child's DER length over its reserved octet, moving the contents
// up when the length needs more octets than the one reserved.
bool close_child(cbb_buffer_st* base, const CBB* child) {
  // First content byte, just after the reserved length octet.
  const size_t start = child->u.child.offset + child->u.child.pending_len_len;
  QIZ_LC_ASSERT(child->u.child.pending_is_asn1 && child->u.child.pending_len_len == 1);
  if (base->len < start) {
    return false;
  }
  const size_t len = base->len - start;
  if (len > kMaxContentLength) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_OVERFLOW);
    return false;
  }
  const size_t extra = length_octets_beyond_first(len);
  if (extra == 0) {
    base->buf[child->u.child.offset] = static_cast<uint8_t>(len);
    return true;
  }
  // This may move the buffer, so addresses into it are formed only afterwards.
  if (reserve(base, extra) == nullptr) {
    return false;
  }
  base->len += extra;
  // The old and new places overlap, which memmove allows. For 200 content bytes with the length at
  // offset 1, the contents move from 2 to 3 and the length becomes 81 c8.
  std::memmove(base->buf + start + extra, base->buf + start, len);
  uint8_t* length = base->buf + child->u.child.offset;
  length[0] = static_cast<uint8_t>(0x80 | extra);
  for (size_t i = 0; i < extra; ++i) {
    // Stores the lowest byte in the last octet, giving big-endian order.
    length[extra - i] = static_cast<uint8_t>(len >> (8 * i));
  }
  return true;
}

}  // namespace

// The flag sits in the shared buffer, so the failure reaches the root and its other builders. The
// child is detached because it may be a local variable of a function about to return.
void fail(CBB* cbb) {
  if (cbb_buffer_st* base = buffer_of(cbb)) {
    base->error = 1;
  }
  cbb->child = nullptr;
}

// Opens a child at the end of the buffer, after an identifier the caller has already written. The
// parent keeps a pointer to out_child, which must therefore stay alive and in place until the
// parent is flushed.
bool add_child(CBB* cbb, CBB* out_child) {
  QIZ_LC_ASSERT(cbb->child == NULL);
  cbb_buffer_st* base = buffer_of(cbb);
  if (base == nullptr) {
    return false;
  }
  // Kept as an offset, not a pointer, because the buffer may move as it grows. It marks the length
  // octet reserved next.
  const size_t offset = base->len;
  uint8_t* length;
  if (!CBB_add_space(cbb, &length, 1)) {
    return false;
  }
  *length = 0;
  std::memset(out_child, 0, sizeof(*out_child));
  out_child->is_child = 1;
  out_child->u.child.base = base;
  out_child->u.child.offset = offset;
  out_child->u.child.pending_len_len = 1;
  out_child->u.child.pending_is_asn1 = 1;
  cbb->child = out_child;
  return true;
}

}  // namespace qiz::lc::bytestring

namespace bytestring = qiz::lc::bytestring;

void CBB_zero(CBB* cbb) { std::memset(cbb, 0, sizeof(*cbb)); }

// A capacity of 0 allocates nothing until the first write. On failure the builder stays zeroed, so
// CBB_cleanup has nothing to free.
int CBB_init(CBB* cbb, size_t initial_capacity) {
  CBB_zero(cbb);
  uint8_t* buf = nullptr;
  if (initial_capacity > 0) {
    buf = static_cast<uint8_t*>(OPENSSL_malloc(initial_capacity));
    if (buf == nullptr) {
      return 0;
    }
  }
  cbb->u.base.buf = buf;
  cbb->u.base.cap = initial_capacity;
  cbb->u.base.can_resize = 1;
  return 1;
}

// can_resize stays 0: the caller keeps ownership of buf, and writing past len fails instead of
// growing.
int CBB_init_fixed(CBB* cbb, uint8_t* buf, size_t len) {
  CBB_zero(cbb);
  cbb->u.base.buf = buf;
  cbb->u.base.cap = len;
  return 1;
}

// For the root only, since a child merely borrows the buffer.
void CBB_cleanup(CBB* cbb) {
  QIZ_LC_ASSERT(!cbb->is_child);
  if (cbb->u.base.can_resize) {
    OPENSSL_free(cbb->u.base.buf);
    // A second cleanup must not release the buffer again.
    cbb->u.base.buf = nullptr;
  }
}

// Closes the pending child, innermost first: a nested length that grows by some octets also
// lengthens the contents around it, so the outer length must be computed last.
int CBB_flush(CBB* cbb) {
  cbb_buffer_st* base = bytestring::buffer_of(cbb);
  if (base == nullptr || base->error) {
    return 0;
  }
  CBB* child = cbb->child;
  if (child == nullptr) {
    return 1;
  }
  QIZ_LC_ASSERT(child->is_child);
  QIZ_LC_ASSERT(child->u.child.base == base);
  if (!CBB_flush(child) || !bytestring::close_child(base, child)) {
    bytestring::fail(cbb);
    return 0;
  }
  // Marks the child as closed, so that a later write through it fails instead of landing in its
  // parent's data.
  child->u.child.base = nullptr;
  cbb->child = nullptr;
  return 1;
}

// On success a heap buffer passes to the caller, who frees it with OPENSSL_free. On failure the
// builder keeps it and still needs CBB_cleanup.
int CBB_finish(CBB* cbb, uint8_t** out_data, size_t* out_len) {
  if (cbb->is_child) {
    OPENSSL_PUT_ERROR(CRYPTO, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (!CBB_flush(cbb)) {
    return 0;
  }
  // Handing out a heap buffer without a place for it would leak it.
  if (cbb->u.base.can_resize && (out_data == nullptr || out_len == nullptr)) {
    return 0;
  }
  if (out_data != nullptr) {
    *out_data = cbb->u.base.buf;
  }
  if (out_len != nullptr) {
    *out_len = cbb->u.base.len;
  }
  // The buffer has been handed over, so cleanup must find nothing to free.
  cbb->u.base.buf = nullptr;
  CBB_cleanup(cbb);
  return 1;
}

// A pending child would mean that length octets may still change and move the bytes. The pointer
// holds only until the next write.
const uint8_t* CBB_data(const CBB* cbb) {
  QIZ_LC_ASSERT(cbb->child == NULL);
  if (!cbb->is_child) {
    return cbb->u.base.buf;
  }
  QIZ_LC_ASSERT(cbb->u.child.base != nullptr);
  return cbb->u.child.base->buf + cbb->u.child.offset + cbb->u.child.pending_len_len;
}

size_t CBB_len(const CBB* cbb) {
  QIZ_LC_ASSERT(cbb->child == NULL);
  if (!cbb->is_child) {
    return cbb->u.base.len;
  }
  QIZ_LC_ASSERT(cbb->u.child.base != nullptr);
  const size_t start = cbb->u.child.offset + cbb->u.child.pending_len_len;
  QIZ_LC_ASSERT(cbb->u.child.base->len >= start);
  return cbb->u.child.base->len - start;
}

// Flushing first means that writing to a parent closes its open child. The new bytes are
// uninitialised and already counted in the length, so the caller must fill them.
int CBB_add_space(CBB* cbb, uint8_t** out_data, size_t len) {
  if (!CBB_flush(cbb)) {
    return 0;
  }
  cbb_buffer_st* base = bytestring::buffer_of(cbb);
  uint8_t* space = bytestring::reserve(base, len);
  if (space == nullptr) {
    return 0;
  }
  base->len += len;
  if (out_data != nullptr) {
    *out_data = space;
  }
  return 1;
}

int CBB_add_bytes(CBB* cbb, const uint8_t* data, size_t len) {
  uint8_t* space;
  if (!CBB_add_space(cbb, &space, len)) {
    return 0;
  }
  // An empty input may come with a null pointer, which memcpy does not accept even for zero bytes.
  if (len != 0) {
    std::memcpy(space, data, len);
  }
  return 1;
}

int CBB_add_u8(CBB* cbb, uint8_t value) {
  uint8_t* space;
  if (!CBB_add_space(cbb, &space, 1)) {
    return 0;
  }
  *space = value;
  return 1;
}
