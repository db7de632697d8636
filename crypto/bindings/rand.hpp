// Random bytes for the rest of the program, from the crypto library's
// generator.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "crypto/bindings/unspecified.hpp"

namespace kelvo::crypto::bindings::rand {

// Fills dest; Unspecified when the generator reports a failure.
std::expected<void, Unspecified> fill(std::span<std::uint8_t> dest);

}  // namespace kelvo::crypto::bindings::rand
