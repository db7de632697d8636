// Feeds arbitrary text to the three text readers: a count taken with no
// output must match the conversion's, and a caller's number survives failure.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

namespace {

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

using Parser = int (*)(BIGNUM**, const char*);

// BN_asc2bn gives 1 rather than a count and needs an output.
void read_with(Parser parse, const char* text, bool counts) {
  BIGNUM* fresh = nullptr;
  const int used = parse(&fresh, text);
  check((used != 0) == (fresh != nullptr));
  check(!counts || parse(nullptr, text) == used);
  BN_free(fresh);

  BIGNUM* caller = BN_new();
  check(caller != nullptr);
  BIGNUM* out = caller;
  parse(&out, text);
  check(out == caller);
  BN_free(caller);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  read_with(BN_hex2bn, text.c_str(), true);
  read_with(BN_dec2bn, text.c_str(), true);
  read_with(BN_asc2bn, text.c_str(), false);
  ERR_clear_error();
  return 0;
}
