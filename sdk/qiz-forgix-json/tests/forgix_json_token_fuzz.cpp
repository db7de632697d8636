// Any bytes give tokens or one error, and every string token unescapes to
// text or an escape error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/qiz-forgix-json/token_iterator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto iterator = qiz::forgix::json::json_token_iter(input);
  for (auto step = iterator.next(); step && *step; step = iterator.next()) {
    const auto& token = **step;
    if (token.offset >= size) __builtin_trap();
    if (token.kind == qiz::forgix::json::Token::Kind::ValueString ||
        token.kind == qiz::forgix::json::Token::Kind::ObjectKey) {
      (void)token.text.to_unescaped();
    }
  }
  auto after = iterator.next();
  if (!after || *after) __builtin_trap();
  return 0;
}
