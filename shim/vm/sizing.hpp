#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "cri/runtime/v1/api.pb.h"
#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm {

// How large a sandbox's VM is.
struct MachineSize {
  std::uint8_t vcpu_count = 1;
  std::uint32_t mem_size_mib = 1024;

  // "MachineSize { vcpu_count: 2, mem_size_mib: 1024 }".
  std::string debug_string() const;

  friend bool operator==(const MachineSize&, const MachineSize&) = default;
};

// The VM size for a pod: vCPUs from its CPU shares, memory from the
// memory-request-bytes annotation (1 GiB when unusable). Fails only when the
// annotation asks for no memory at all.
std::expected<MachineSize, VmError> sizing_from_cri_resources(const runtime::v1::PodSandboxConfig& config);

// The overlay disk size in MiB from the ephemeral-storage-bytes annotation:
// rounded up, at least 500; 10240 when absent, not a number or 0. A number,
// 0 included, is logged; an unparsable value is not.
std::uint64_t ephemeral_storage_bytes(const google::protobuf::Map<std::string, std::string>& annotations);

// The image-count annotation; 0 when absent or not a number.
std::uint64_t image_count_annotation(const runtime::v1::PodSandboxConfig& config);

}  // namespace kelvo::shim::vm
