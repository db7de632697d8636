// The registry's four lookups, each a binary search of one sorted index.
#include <climits>
#include <cstring>

#include <qiz-lc/bytestring.h>
#include <qiz-lc/obj.h>

#include "crypto/qiz-lc/crypto/obj/internal.hpp"

namespace {

using qiz::lc::obj::search;

// Shorter OIDs order first; equal lengths order by their first differing
// byte. Every byte is visited whatever the data, so the time taken depends
// only on the length.
int compare_oid(int length, const uint8_t* data, const ASN1_OBJECT& record) {
  if (length != record.length) {
    return length < record.length ? -1 : 1;
  }
  int difference = 0;
  for (int i = length; i-- > 0;) {
    const int byte_difference = int{data[i]} - int{record.data[i]};
    difference = byte_difference != 0 ? byte_difference : difference;
  }
  return difference;
}

int nid_of_oid(int length, const uint8_t* data) {
  return search(qiz::lc::obj::kNidsByOid, [&](const ASN1_OBJECT& record) { return compare_oid(length, data, record); });
}

}  // namespace

int OBJ_obj2nid(const ASN1_OBJECT* obj) {
  if (obj == nullptr) {
    return NID_undef;
  }
  if (obj->nid != NID_undef) {
    return obj->nid;
  }
  return nid_of_oid(obj->length, obj->data);
}

int OBJ_cbs2nid(const CBS* cbs) {
  if (CBS_len(cbs) > INT_MAX) {
    return NID_undef;
  }
  return nid_of_oid(static_cast<int>(CBS_len(cbs)), CBS_data(cbs));
}

int OBJ_sn2nid(const char* short_name) {
  if (short_name == nullptr) {
    return NID_undef;
  }
  return search(qiz::lc::obj::kNidsByShortName,
                [&](const ASN1_OBJECT& record) { return std::strcmp(short_name, record.sn); });
}

int OBJ_ln2nid(const char* long_name) {
  if (long_name == nullptr) {
    return NID_undef;
  }
  return search(qiz::lc::obj::kNidsByLongName,
                [&](const ASN1_OBJECT& record) { return std::strcmp(long_name, record.ln); });
}
