#include "platform/tls/secret.hpp"

namespace kelvo::platform::tls {

void Secret::wipe() {
  // Volatile stores, so the optimiser keeps them although the bytes die next.
  volatile std::uint8_t* bytes = bytes_.data();
  for (std::size_t i = 0; i < bytes_.size(); ++i) bytes[i] = 0;
}

}  // namespace kelvo::platform::tls
