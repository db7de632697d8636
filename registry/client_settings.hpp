#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The fixed limits and names of the registry client's HTTP exchanges.
namespace kelvo::registry {

// Where the registry client logs.
inline constexpr std::string_view kClientLogTarget = "kelvo_sandbox_registry::client";

// The hosts that serve the default registry's API and its token realm.
inline constexpr std::string_view kDefaultRegistryApiHost = "registry-1.docker.io";
inline constexpr std::string_view kDefaultRegistryTokenHost = "auth.docker.io";

// Caps on bodies read whole: a drained 401 or an error body, and a token answer.
inline constexpr std::uint64_t kErrorBodyCap = 64000;
inline constexpr std::uint64_t kTokenBodyCap = 1048576;

// How much of an error body a Status error and a token-endpoint error keep.
inline constexpr std::size_t kStatusBodyCut = 4096;
inline constexpr std::size_t kTokenErrorBodyCut = 512;

// Each read from a connection; restarts after every successful read.
inline constexpr std::chrono::seconds kReadTimeout{120};
inline constexpr unsigned kMaxRedirects = 10;
inline constexpr std::string_view kDefaultAccept = "*/*";

}  // namespace kelvo::registry
