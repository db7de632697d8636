// Builder steps shared between the plain and the DER writers.
#pragma once

#include <qiz-lc/bytestring.h>

namespace qiz::lc::bytestring {

// Reserves one length octet at the current end and opens out_child over the
// bytes that follow; the length is written when the parent flushes.
bool add_child(CBB* cbb, CBB* out_child);

// Marks the builder's buffer failed and drops its open child.
void fail(CBB* cbb);

}  // namespace qiz::lc::bytestring
