// The crypto library's one-time initialisation and its FIPS question.
#pragma once

namespace kelvo::crypto::bindings {

// Runs the library initialisation once per process (concurrent first callers
// wait for it), then reports whether the library is in FIPS mode: never, for
// this library. Nothing else in the bindings needs the initialisation.
bool fips_mode();

}  // namespace kelvo::crypto::bindings
