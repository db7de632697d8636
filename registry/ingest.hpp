#pragma once

#include <cstddef>

// RegistryClient::ingest_blob is declared with the client (registry_client.hpp)
// and built in this library, which links the containerd client.
namespace kelvo::registry {

// Pieces of the body (its frames gathered into up to
// containerd::kWritePieceSize bytes, one write request each) that wait
// between the download and containerd's Write call: a registry faster than
// containerd is read at most this far ahead.
inline constexpr std::size_t kIngestQueueCapacity = 4;

}  // namespace kelvo::registry
