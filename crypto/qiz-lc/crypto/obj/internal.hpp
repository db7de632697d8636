// The object registry's record and its built-in tables, generated from
// objects.txt, and the binary search every lookup shares.
#pragma once

#include <cstdint>
#include <span>

#include <qiz-lc/obj.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "objects.hpp"

struct asn1_object_st {
  const char* sn;
  const char* ln;
  int nid;
  int length;           // of data; 0 when the object has no OID
  const uint8_t* data;  // the OID's DER content octets
  int flags;
};

namespace qiz::lc::obj {

// The record of NID n sits at index n - 1; unassigned NIDs have empty records.
extern const ASN1_OBJECT kObjects[kLastNid];
extern const uint16_t kNidsByOid[kOidCount];
extern const uint16_t kNidsByShortName[kNamedCount];
extern const uint16_t kNidsByLongName[kNamedCount];

// Binary search of index, whose entries are NIDs ordered as compare orders
// their records; compare(record) is negative when the key sorts before the
// record. An entry outside the table is a fault of the built-in data.
template <typename Compare>
int search(std::span<const uint16_t> index, Compare compare) {
  size_t lo = 0;
  size_t hi = index.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const uint16_t nid = index[mid];
    QIZ_LC_ASSERT(nid >= 1 && nid <= kLastNid);
    const ASN1_OBJECT& record = kObjects[nid - 1];
    const int order = compare(record);
    if (order < 0) {
      hi = mid;
    } else if (order > 0) {
      lo = mid + 1;
    } else {
      return record.nid;
    }
  }
  return NID_undef;
}

}  // namespace qiz::lc::obj
