// Byte strings and DER. CBS is a read-only span that parsers consume from the
// front; CBB appends into a growable heap buffer or a caller's fixed buffer and
// opens nested elements whose length octets are written when they close. Only
// DER is read and written: indefinite lengths and other BER forms are refused.
// Everything returns 1 on success and 0 on failure unless noted.
#ifndef QIZ_LC_BYTESTRING_H
#define QIZ_LC_BYTESTRING_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

struct cbs_st {
  const uint8_t *data;
  size_t len;
};

// Bits 31..30 class, bit 29 constructed, bits 28..0 the tag number.
typedef uint32_t CBS_ASN1_TAG;

#define CBS_ASN1_TAG_SHIFT 24
#define CBS_ASN1_CONSTRUCTED (0x20u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_UNIVERSAL (0u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_APPLICATION (0x40u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_CONTEXT_SPECIFIC (0x80u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_PRIVATE (0xc0u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_CLASS_MASK (0xc0u << CBS_ASN1_TAG_SHIFT)
#define CBS_ASN1_TAG_NUMBER_MASK ((1u << (5 + CBS_ASN1_TAG_SHIFT)) - 1)

#define CBS_ASN1_BOOLEAN 0x1u
#define CBS_ASN1_INTEGER 0x2u
#define CBS_ASN1_BITSTRING 0x3u
#define CBS_ASN1_OCTETSTRING 0x4u
#define CBS_ASN1_NULL 0x5u
#define CBS_ASN1_OBJECT 0x6u
#define CBS_ASN1_SEQUENCE (0x10u | CBS_ASN1_CONSTRUCTED)

void CBS_init(CBS *cbs, const uint8_t *data, size_t len) QIZ_LC_SYMBOL(CBS_init);
const uint8_t *CBS_data(const CBS *cbs) QIZ_LC_SYMBOL(CBS_data);
size_t CBS_len(const CBS *cbs) QIZ_LC_SYMBOL(CBS_len);
// Fails, unchanged, when fewer than len bytes remain.
int CBS_skip(CBS *cbs, size_t len) QIZ_LC_SYMBOL(CBS_skip);
// Replaces *out_ptr (released with OPENSSL_free) by a heap copy of the span;
// an empty span leaves null and 0.
int CBS_stow(const CBS *cbs, uint8_t **out_ptr, size_t *out_len) QIZ_LC_SYMBOL(CBS_stow);
// Constant-time comparison of equal lengths.
int CBS_mem_equal(const CBS *cbs, const uint8_t *data, size_t len) QIZ_LC_SYMBOL(CBS_mem_equal);
int CBS_get_u8(CBS *cbs, uint8_t *out) QIZ_LC_SYMBOL(CBS_get_u8);
int CBS_get_bytes(CBS *cbs, CBS *out, size_t len) QIZ_LC_SYMBOL(CBS_get_bytes);
int CBS_copy_bytes(CBS *cbs, uint8_t *out, size_t len) QIZ_LC_SYMBOL(CBS_copy_bytes);

// One whole DER element of any tag, header included in *out. Optional
// outputs may be null.
int CBS_get_any_asn1_element(CBS *cbs, CBS *out, CBS_ASN1_TAG *out_tag, size_t *out_header_len)
    QIZ_LC_SYMBOL(CBS_get_any_asn1_element);
// The contents of one element with exactly this tag; a well-formed element
// of another tag is consumed and the call fails.
int CBS_get_asn1(CBS *cbs, CBS *out, CBS_ASN1_TAG tag_value) QIZ_LC_SYMBOL(CBS_get_asn1);
// True when the next identifier decodes to exactly this tag; never consumes.
int CBS_peek_asn1_tag(const CBS *cbs, CBS_ASN1_TAG tag_value) QIZ_LC_SYMBOL(CBS_peek_asn1_tag);
// Reads the element when the tag matches; otherwise succeeds, present 0.
int CBS_get_optional_asn1(CBS *cbs, CBS *out, int *out_present, CBS_ASN1_TAG tag)
    QIZ_LC_SYMBOL(CBS_get_optional_asn1);
// Contents exactly 0x00 (0) or 0xff (1).
int CBS_get_asn1_bool(CBS *cbs, int *out) QIZ_LC_SYMBOL(CBS_get_asn1_bool);
// Non-empty, minimally encoded INTEGER contents; reports the sign.
int CBS_is_valid_asn1_integer(const CBS *cbs, int *out_is_negative)
    QIZ_LC_SYMBOL(CBS_is_valid_asn1_integer);
int CBS_is_unsigned_asn1_integer(const CBS *cbs) QIZ_LC_SYMBOL(CBS_is_unsigned_asn1_integer);
int CBS_get_asn1_int64(CBS *cbs, int64_t *out) QIZ_LC_SYMBOL(CBS_get_asn1_int64);
int CBS_get_asn1_uint64(CBS *cbs, uint64_t *out) QIZ_LC_SYMBOL(CBS_get_asn1_uint64);

struct cbb_buffer_st {
  uint8_t *buf;
  size_t len;  // bytes written
  size_t cap;  // bytes available
  unsigned can_resize : 1;  // heap-owned, may grow
  unsigned error : 1;       // a write failed; sticky
};

struct cbb_child_st {
  // The top-level builder's buffer; cleared when the child is closed.
  struct cbb_buffer_st *base;
  // Position of the child's reserved length octets.
  size_t offset;
  uint8_t pending_len_len;
  unsigned pending_is_asn1 : 1;
};

struct cbb_st {
  // The open child, if any; at most one is open under a builder.
  CBB *child;
  char is_child;
  union {
    struct cbb_buffer_st base;
    struct cbb_child_st child;
  } u;
};

// Makes CBB_cleanup safe on a builder that was never initialised.
void CBB_zero(CBB *cbb) QIZ_LC_SYMBOL(CBB_zero);
int CBB_init(CBB *cbb, size_t initial_capacity) QIZ_LC_SYMBOL(CBB_init);
int CBB_init_fixed(CBB *cbb, uint8_t *buf, size_t len) QIZ_LC_SYMBOL(CBB_init_fixed);
// Top-level builders only; frees a growable buffer.
void CBB_cleanup(CBB *cbb) QIZ_LC_SYMBOL(CBB_cleanup);
// Closes the open child chain, writing the pending lengths.
int CBB_flush(CBB *cbb) QIZ_LC_SYMBOL(CBB_flush);
// Hands the buffer to the caller (release with OPENSSL_free). A growable
// builder needs both outputs.
int CBB_finish(CBB *cbb, uint8_t **out_data, size_t *out_len) QIZ_LC_SYMBOL(CBB_finish);
// This builder's own content; no child may be open.
const uint8_t *CBB_data(const CBB *cbb) QIZ_LC_SYMBOL(CBB_data);
size_t CBB_len(const CBB *cbb) QIZ_LC_SYMBOL(CBB_len);
int CBB_add_space(CBB *cbb, uint8_t **out_data, size_t len) QIZ_LC_SYMBOL(CBB_add_space);
int CBB_add_bytes(CBB *cbb, const uint8_t *data, size_t len) QIZ_LC_SYMBOL(CBB_add_bytes);
int CBB_add_u8(CBB *cbb, uint8_t value) QIZ_LC_SYMBOL(CBB_add_u8);
// Writes the identifier and opens *out_contents; its length is written when
// the parent is next written to or flushed.
int CBB_add_asn1(CBB *cbb, CBB *out_contents, CBS_ASN1_TAG tag) QIZ_LC_SYMBOL(CBB_add_asn1);
int CBB_add_asn1_uint64_with_tag(CBB *cbb, uint64_t value, CBS_ASN1_TAG tag)
    QIZ_LC_SYMBOL(CBB_add_asn1_uint64_with_tag);
int CBB_add_asn1_uint64(CBB *cbb, uint64_t value) QIZ_LC_SYMBOL(CBB_add_asn1_uint64);
int CBB_add_asn1_bool(CBB *cbb, int value) QIZ_LC_SYMBOL(CBB_add_asn1_bool);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_BYTESTRING_H
