#pragma once

#include <cstdint>
#include <cstddef>
#include <string_view>

namespace qiz::forgix::types {

// The compiler's spelling of T's name, a view of a static string.
template <class T>
constexpr std::string_view type_name() {
  constexpr std::string_view signature = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  constexpr std::size_t start = signature.find(marker) + marker.size();
  constexpr std::size_t end = signature.find_first_of(";]", start);
  return signature.substr(start, end - start);
}

// A type's identity: two 64-bit halves hashed from its name, so it is the
// same in every translation unit and library, and never an address.
struct TypeId {
  std::uint64_t high;
  std::uint64_t low;

  friend constexpr bool operator==(TypeId, TypeId) = default;
};

// The maps use the low half as the hash as it is; it is mixed for that.
struct TypeIdHash {
  constexpr std::size_t operator()(TypeId id) const noexcept { return static_cast<std::size_t>(id.low); }
};

namespace detail {

constexpr std::uint64_t fnv1a(std::string_view text, std::uint64_t basis) {
  std::uint64_t hash = basis;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The splitmix64 finaliser: every input bit reaches every output bit.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace detail

constexpr TypeId type_id_of_name(std::string_view name) {
  return TypeId{detail::fnv1a(name, 0xcbf29ce484222325ULL),
                detail::mix64(detail::fnv1a(name, 0x84222325cbf29ce4ULL))};
}

template <class T>
inline constexpr TypeId type_id = type_id_of_name(type_name<T>());

}  // namespace qiz::forgix::types
