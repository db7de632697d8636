// The stack record, shared with white-box tests.
#pragma once

#include <qiz-lc/stack.h>

struct stack_st {
  size_t num;
  void** data;  // num_alloc slots
  int sorted;   // cleared by every insertion
  size_t num_alloc;
  OPENSSL_sk_cmp_func comp;
};
