#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelvo::crypto::testing {

// OpenSSL's CTR-DRBG with AES-256 and no derivation function, instantiated
// from `entropy` through its test entropy source. Kept apart from the code
// under test: the two libraries' headers declare the same C names.
class OpensslCtrDrbg {
 public:
  using Bytes = std::vector<std::uint8_t>;

  OpensslCtrDrbg(const Bytes& entropy, const Bytes& personalization);
  ~OpensslCtrDrbg();

  Bytes generate(std::size_t len, const Bytes& additional);
  void reseed(const Bytes& entropy, const Bytes& additional);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvo::crypto::testing
