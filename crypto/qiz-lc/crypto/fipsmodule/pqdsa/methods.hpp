// The operation tables of the three ML-DSA sets.
#pragma once

#include <qiz-lc/pqdsa.h>

namespace qiz::lc::pqdsa {

void fill_mldsa44_method(PQDSA_METHOD& method);
void fill_mldsa65_method(PQDSA_METHOD& method);
void fill_mldsa87_method(PQDSA_METHOD& method);

}  // namespace qiz::lc::pqdsa
