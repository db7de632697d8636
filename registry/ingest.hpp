#pragma once

#include <cstddef>

// RegistryClient::ingest_blob is declared with the client (registry_client.hpp)
// and built in this library, which links the containerd client.
namespace kelvo::registry {

// Body frames that wait between the download and containerd's Write call:
// a registry faster than containerd is read at most this far ahead.
inline constexpr std::size_t kIngestQueueCapacity = 4;

}  // namespace kelvo::registry
