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

// Seeds the generator now, so that a first fill on another thread need not
// wait for it (one that comes meanwhile waits until it is seeded); a failure
// ends the process.
void prepare();

}  // namespace kelvo::crypto::bindings::rand
