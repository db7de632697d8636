// The error of every bindings operation that does not say more.
#pragma once

#include <ostream>

namespace kelvo::crypto::bindings {

struct Unspecified {
  friend bool operator==(Unspecified, Unspecified) = default;
  friend std::ostream& operator<<(std::ostream& out, Unspecified) { return out << "Unspecified"; }
};

}  // namespace kelvo::crypto::bindings
